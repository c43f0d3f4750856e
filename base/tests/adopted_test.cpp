#include "adopted.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv_test.hpp"
#include "run.hpp"
#include "spawn.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;
using qv_test::pid_gone;
using qv_test::poll_until;
using qv_test::proc_state;

bool has_child(pid_t pid) {
    const auto kids = own_children();
    return std::ranges::find(kids, pid) != kids.end();
}

pid_t parent_of(pid_t pid) {
    const std::string stat = qv_test::slurp(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) return 0;
    return std::stoi(stat.substr(close + 4));
}

// `cmd` left behind by a shell that exits once it has moved to a session of its own (out of the
// shell's group, which ends with the shell): it re-parents to this process, the subreaper.
pid_t left_behind(const std::string& cmd) {
    const qv_test::TempDir dir("adopted_test.XXXXXX");
    const std::string marker = dir / "pid";
    SpawnOptions sh;
    sh.argv = {"/bin/sh", "-c",
               fmt::format("setsid sh -c 'echo $$ > {0}; exec {1}' </dev/null >/dev/null 2>&1 & "
                           "while [ ! -s {0} ]; do sleep 0.01; done; cat {0}",
                           marker, cmd)};
    const auto res = run_program(sh, {});
    EXPECT_TRUE(res.has_value() && res->ok());
    const pid_t pid = std::stoi(res.value_or(RunResult{}).out);
    EXPECT_TRUE(poll_until([&] { return parent_of(pid) == ::getpid(); }));
    return pid;
}

class AdoptedTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0); }
};

// Ending what was left behind reaches adopted children only: an owned child's exit stays for its
// owner to collect, and a child this process had before it started anything runs on.
TEST_F(AdoptedTest, OnlyAdoptedChildrenAreEnded) {
    const pid_t before = ::fork();
    ASSERT_GE(before, 0);
    if (before == 0) {
        ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    note_inherited_children();

    SpawnOptions exits;
    exits.argv = {"/bin/sh", "-c", "exit 7"};
    const auto owned = spawn_clean(exits);
    ASSERT_TRUE(owned.has_value()) << owned.error().msg;
    ASSERT_TRUE(poll_until([&] { return proc_state(*owned) == 'Z'; }));
    const pid_t orphan = left_behind("sleep 300");
    EXPECT_TRUE(has_child(before));
    EXPECT_TRUE(has_child(*owned));
    EXPECT_TRUE(has_child(orphan));

    EXPECT_EQ(reap_adopted(), 0) << "nothing adopted has ended yet";
    EXPECT_TRUE(end_adopted(2.0));
    EXPECT_TRUE(pid_gone(orphan)) << "ended and collected";
    EXPECT_EQ(proc_state(*owned), 'Z') << "an owned exit is left to its owner";
    const auto status = collect(*owned);
    ASSERT_TRUE(status.has_value()) << status.error().msg;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7) << *status;
    EXPECT_EQ(proc_state(before), 'S') << "an inherited child runs on";

    ::kill(before, SIGKILL);
    ASSERT_TRUE(poll_until([&] { return proc_state(before) == 'Z'; }));
    EXPECT_EQ(reap_adopted(), 0) << "an inherited child is collected, but was never adopted";
    EXPECT_TRUE(pid_gone(before));
}

// What was left behind and ended by itself is collected by pid; an owned child's exit is not
// taken from its owner, however often the adopted ones are collected.
TEST_F(AdoptedTest, EndedOrphansAreCollectedByPid) {
    SpawnOptions exits;
    exits.argv = {"/bin/sh", "-c", "exit 3"};
    const auto owned = spawn_clean(exits);
    ASSERT_TRUE(owned.has_value()) << owned.error().msg;
    const pid_t orphan = left_behind("sleep 0.2");
    ASSERT_TRUE(poll_until([&] { return proc_state(orphan) == 'Z'; }));
    ASSERT_TRUE(poll_until([&] { return proc_state(*owned) == 'Z'; }));
    EXPECT_EQ(reap_adopted(), 1);
    EXPECT_EQ(reap_adopted(), 0);
    EXPECT_TRUE(pid_gone(orphan));
    EXPECT_EQ(proc_state(*owned), 'Z');
    const auto status = collect(*owned);
    ASSERT_TRUE(status.has_value()) << status.error().msg;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << *status;
}

// At the orderly stop: every group is killed, then everything is waited for, the owned children
// too, and what their deaths re-parent here (a daemon of a daemon) is ended as well.
TEST_F(AdoptedTest, AtTheStopOwnedChildrenAndWhatTheyLeaveEnd) {
    const qv_test::TempDir dir("adopted_test.XXXXXX");
    const std::string inner_file = dir / "inner";
    SpawnOptions node;
    // The node starts a daemon that starts a daemon, then sleeps.
    node.argv = {"/bin/sh", "-c",
                 fmt::format("setsid sh -c 'setsid sh -c \"echo \\$\\$ > {}; exec sleep 300\" "
                             "</dev/null >/dev/null 2>&1 & exec sleep 300' "
                             "</dev/null >/dev/null 2>&1 & exec sleep 300",
                             inner_file)};
    node.die_with_parent = false;
    const auto pid = spawn_clean(node);
    ASSERT_TRUE(pid.has_value()) << pid.error().msg;
    ASSERT_TRUE(poll_until([&] { return !qv_test::slurp(inner_file).empty(); }));
    const pid_t inner = std::stoi(qv_test::slurp(inner_file));
    EXPECT_NE(parent_of(inner), ::getpid());

    stop_all_groups();
    EXPECT_TRUE(end_adopted(5.0, true));
    EXPECT_TRUE(pid_gone(inner));
    EXPECT_EQ(proc_state(*pid), 'Z');
    const auto status = collect(*pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    const auto kids = own_children();
    EXPECT_TRUE(kids.empty()) << fmt::format("{}", fmt::join(kids, " "));
}

}  // namespace
}  // namespace base
