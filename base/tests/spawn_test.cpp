#include "spawn.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "qv_test.hpp"

namespace base {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

SpawnOptions sh(const std::string& script) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", script};
    return o;
}

RunResult run(const std::string& script, const RunOptions& options = {}) {
    auto res = run_program(sh(script), options);
    EXPECT_TRUE(res.has_value()) << res.error().msg;
    return res.value_or(RunResult{});
}

// One signal set of the started program's status ("SigIgn", "SigBlk"), the standard signals
// only: the C library keeps two real-time signals of its own however a program starts.
unsigned long long standard_signals(const std::string& field) {
    const std::string hex = run("grep '^" + field + ":' /proc/$$/status | awk '{print $2}'").out;
    return std::stoull(hex, nullptr, 16) & 0x7fffffffULL;
}

TEST(SpawnClean, ProgramsStartWithADefaultSignalStateAndTheirOwnGroup) {
    // The visor ignores SIGPIPE and its runtime may block signals in a thread.
    const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigset_t old_mask;
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    EXPECT_EQ(standard_signals("SigIgn"), 0u);
    EXPECT_EQ(standard_signals("SigBlk"), 0u);
    const RunResult group = run("ps -o pgid= -p $$; echo $$");
    std::istringstream words(group.out);
    long pgid = 0, pid = 0;
    words >> pgid >> pid;
    EXPECT_EQ(pgid, pid) << group.out;
    EXPECT_NE(pgid, static_cast<long>(::getpgrp()));

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    std::signal(SIGPIPE, old_pipe);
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

TEST(StopAllGroups, KillsWhatRunsAndRefusesNewStarts) {
    SpawnOptions sleeper;
    sleeper.argv = {"/bin/sleep", "300"};
    const auto pid = spawn_clean(sleeper);
    ASSERT_TRUE(pid.has_value()) << pid.error().msg;
    stop_all_groups();
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const auto refused = spawn_clean(sleeper);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().msg, "the visor is stopping");
}

}  // namespace
}  // namespace base
