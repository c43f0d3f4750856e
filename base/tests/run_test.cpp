#include "run.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "group_kill_probe.hpp"
#include "qv_test.hpp"

namespace base {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

RunResult run(const std::string& script, const RunOptions& options = {}) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", script};
    auto res = run_program(o, options);
    EXPECT_TRUE(res.has_value()) << res.error().msg;
    return res.value_or(RunResult{});
}

TEST(RunProgram, CapturesDeliversInputAndReportsTheStatus) {
    RunOptions with_input;
    with_input.stdin_data = "url = \"x\"\n";
    const RunResult echoed = run("cat; echo err >&2; exit 3", with_input);
    EXPECT_EQ(echoed.out, "url = \"x\"\n");
    EXPECT_EQ(echoed.err, "err\n");
    EXPECT_FALSE(echoed.ok());
    EXPECT_EQ(echoed.describe(with_input), "exit status: 3");
    EXPECT_TRUE(run("true").ok());
}

TEST(RunProgram, DeadlineEndsTheWholeGroup) {
    RunOptions opts;
    opts.deadline_secs = 0.5;
    const auto start = Clock::now();
    // The background sleep holds the output pipe open and outlives its shell.
    const RunResult res = run("sleep 300 & echo $!; wait", opts);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(res.timed_out);
    EXPECT_EQ(res.describe(opts), "timed out after 0.5 s");
    const pid_t grandchild = std::stoi(res.out);
    EXPECT_TRUE(qv_test::poll_until([&] { return qv_test::pid_ended(grandchild); }, 5s));
}

TEST(RunProgram, TooMuchOutputEndsTheProgramAndKeepsTheCap) {
    RunOptions opts;
    opts.out_cap = 64;
    const RunResult res = run("yes 7", opts);
    EXPECT_TRUE(res.out_overflow);
    EXPECT_EQ(res.out.size(), 64u);
    EXPECT_EQ(res.describe(opts), "more than 64 bytes of output");
}

// The group of a program that has exited is ended before the program is collected, never after:
// a member that outlives its leader still goes, and no group is signalled once its leader is
// gone (its ID may then name another process's group).
TEST(RunProgram, GroupIsSignalledOnlyWhileItsLeaderIsUnreaped) {
    auto& probe = qv_test::GroupKillProbe::get();
    probe.reset();
    // The background sleep keeps no pipe of the shell's open, so the shell's exit is the end.
    const RunResult res = run("sleep 300 </dev/null >/dev/null 2>&1 & echo $!");
    EXPECT_TRUE(res.ok());
    const pid_t member = std::stoi(res.out);
    EXPECT_TRUE(qv_test::poll_until([&] { return qv_test::pid_ended(member); }, 5s));
    EXPECT_GE(probe.sent(), 1);
    EXPECT_EQ(probe.late(), std::vector<pid_t>{});

    probe.reset();
    RunOptions opts;
    opts.deadline_secs = 0.3;
    const RunResult timed_out = run("sleep 300 & echo $!; wait", opts);
    EXPECT_TRUE(timed_out.timed_out);
    EXPECT_TRUE(
        qv_test::poll_until([&] { return qv_test::pid_ended(std::stoi(timed_out.out)); }, 5s));
    EXPECT_EQ(probe.late(), std::vector<pid_t>{});
}

// A progress check sees what the program wrote so far; a reason it gives ends the whole group
// at once. Output beyond a cap that does not end the program is dropped while it goes on.
TEST(RunProgram, ProgressCheckSeesTheOutputAndMayEndTheGroup) {
    RunOptions opts;
    opts.out_cap = 8;
    opts.out_cap_ends = false;
    opts.progress_every_secs = 0.1;
    std::string seen;
    opts.progress = [&](const RunResult& so_far) -> std::optional<std::string> {
        seen = so_far.out;
        if (so_far.out.size() < 8) return std::nullopt;
        return "enough of that";
    };
    const auto start = Clock::now();
    const RunResult stopped = run("sleep 300 & echo $! >&2; head -c 100000 /dev/zero; wait", opts);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(stopped.out_overflow);
    EXPECT_EQ(stopped.out.size(), 8u);
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_EQ(stopped.stopped, "enough of that");
    EXPECT_EQ(stopped.describe(opts), "enough of that");
    EXPECT_FALSE(stopped.ok());
    const pid_t member = std::stoi(stopped.err);
    EXPECT_TRUE(qv_test::poll_until([&] { return qv_test::pid_ended(member); }, 5s));

    // A check with nothing to say leaves the program to its end.
    int calls = 0;
    opts.progress = [&](const RunResult&) -> std::optional<std::string> {
        ++calls;
        return std::nullopt;
    };
    const RunResult ended = run("sleep 0.5; echo done", opts);
    EXPECT_TRUE(ended.ok()) << ended.describe(opts);
    EXPECT_EQ(ended.out, "done\n");
    EXPECT_GE(calls, 2);
}

}  // namespace
}  // namespace base
