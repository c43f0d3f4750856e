#include "spawn.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "group_kill_probe.hpp"
#include "io.hpp"
#include "qv_test.hpp"
#include "run.hpp"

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
    // The visor ignores SIGPIPE and its runtime may block signals in a thread; a signal ignored
    // after the first start must be reset as well.
    const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(standard_signals("SigIgn"), 0u);
    const auto old_usr2 = std::signal(SIGUSR2, SIG_IGN);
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
    std::signal(SIGUSR2, old_usr2);
    std::signal(SIGPIPE, old_pipe);
}

// The wait for an exit wakes when the program exits, not at its timeout, and collects nothing.
TEST(WaitExitFor, WakesAtTheExitAndLeavesItUncollected) {
    const auto pid = spawn_clean(sh("sleep 0.4"));
    ASSERT_TRUE(pid.has_value()) << pid.error().msg;
    auto start = Clock::now();
    const auto early = wait_exit_for(*pid, 0.1);
    ASSERT_TRUE(early.has_value()) << early.error().msg;
    EXPECT_FALSE(*early);
    EXPECT_GE(Clock::now() - start, 100ms);
    start = Clock::now();
    const auto exited = wait_exit_for(*pid, 60);
    ASSERT_TRUE(exited.has_value()) << exited.error().msg;
    EXPECT_TRUE(*exited);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(qv_test::proc_state(*pid), 'Z');
    const auto status = collect(*pid);
    ASSERT_TRUE(status.has_value()) << status.error().msg;
    EXPECT_EQ(*status, 0);
}

// The one way an owned child is ended: its group goes with it before it is collected, an exit
// already there is what it reports, and a pid that is not an uncollected child of ours is
// refused without a signal sent.
TEST(KillAndCollect, EndsTheGroupAndKeepsAnExitAlreadyThere) {
    auto& probe = qv_test::GroupKillProbe::get();
    probe.reset();
    const qv_test::TempDir dir("spawn_test.XXXXXX");
    const std::string member_file = dir / "member";
    const auto running = spawn_clean(sh("sleep 300 & echo $! > " + member_file + "; wait"));
    ASSERT_TRUE(running.has_value()) << running.error().msg;
    ASSERT_TRUE(qv_test::poll_until([&] { return !qv_test::slurp(member_file).empty(); }));
    const pid_t member = std::stoi(qv_test::slurp(member_file));
    const auto killed = kill_and_collect(*running);
    ASSERT_TRUE(killed.has_value()) << killed.error().msg;
    EXPECT_TRUE(WIFSIGNALED(*killed) && WTERMSIG(*killed) == SIGKILL) << *killed;
    EXPECT_TRUE(qv_test::pid_gone(*running));
    EXPECT_TRUE(qv_test::poll_until([&] { return qv_test::pid_ended(member); }, 5s));
    EXPECT_EQ(probe.late(), std::vector<pid_t>{});

    const auto exits = spawn_clean(sh("exit 3"));
    ASSERT_TRUE(exits.has_value()) << exits.error().msg;
    ASSERT_TRUE(qv_test::poll_until([&] { return qv_test::proc_state(*exits) == 'Z'; }));
    const auto exited = kill_and_collect(*exits);
    ASSERT_TRUE(exited.has_value()) << exited.error().msg;
    EXPECT_TRUE(WIFEXITED(*exited) && WEXITSTATUS(*exited) == 3) << *exited;

    probe.reset();
    for (const pid_t stranger : {*exits, ::getppid()}) {
        SCOPED_TRACE(stranger);
        EXPECT_FALSE(kill_and_collect(stranger).has_value());
    }
    EXPECT_EQ(probe.sent(), 0);
}

// A start the system refuses is reported with the reason, as the exec call gave it.
TEST(SpawnClean, RefusedStartReportsTheReason) {
    const qv_test::TempDir dir("spawn_test.XXXXXX");
    const std::string empty = dir / "empty";
    qv_test::put(empty, "");
    ::chmod(empty.c_str(), 0755);
    const std::string not_executable = dir / "plain";
    qv_test::put(not_executable, "#!/bin/sh\n");
    ::chmod(not_executable.c_str(), 0644);
    struct Case {
        std::string program;
        bool search_path;
        int error;
    };
    const Case cases[] = {
        {dir / "missing", false, ENOENT}, {"qv-no-such-program-anywhere", true, ENOENT},
        {empty, false, ENOEXEC},          {not_executable, false, EACCES},
        {dir.path(), false, EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        SpawnOptions o;
        o.argv = {c.program, "x"};
        o.search_path = c.search_path;
        const auto started = spawn_clean(o);
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().msg, os_error(c.error));
        const auto ran = run_program(o, {});
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error().msg, os_error(c.error));
    }
    // Nothing of the refused starts is left to collect.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A program started with `die_with_parent` gets SIGKILL when its starter dies; one without (the
// node) keeps running. A forked copy of the test plays the starter and exits.
TEST(SpawnClean, HelpersDieWithTheirStarterAndTheNodeDoesNot) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        ::close(fds[0]);
        SpawnOptions o;
        o.argv = {"/bin/sleep", "300"};
        const auto helper = spawn_clean(o);
        o.die_with_parent = false;
        const auto node = spawn_clean(o);
        if (!helper || !node) ::_exit(1);
        const std::string pids = fmt::format("{} {}\n", *helper, *node);
        ::_exit(write_all(fds[1], pids) ? 0 : 2);
    }
    ::close(fds[1]);
    std::string text;
    ASSERT_TRUE(read_to_end(fds[0], text).has_value());
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    ASSERT_EQ(status, 0);
    std::istringstream words(text);
    pid_t helper = 0, node = 0;
    words >> helper >> node;
    ASSERT_GT(helper, 0);
    ASSERT_GT(node, 0);
    EXPECT_TRUE(qv_test::poll_until([&] { return qv_test::pid_ended(helper); }, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(qv_test::pid_ended(node));
    ::kill(node, SIGKILL);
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
