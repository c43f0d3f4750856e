#include "child.hpp"

#include "abci_state.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dirs.hpp"
#include "failure.hpp"
#include "group_kill_probe.hpp"
#include "qv_test.hpp"
#include "retry.hpp"

namespace net_utils {

void PrintTo(const ExitStatus& s, std::ostream* os) {
    *os << (s.signaled ? "signal " : "exit ") << s.code;
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qv_test::pid_gone;
using qv_test::poll_until;
using qv_test::proc_state;
using qv_test::replace_file;
using qv_test::slurp;

std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size()))
        ++n;
    return n;
}

// Each case gets its own home (hence its own pelt directory) and its own copy of the test node
// under a name no other process on the host carries.
class ChildTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_ / "home");
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        bin_ = root_ / "bin";
        fs::create_directories(bin_);
        node_ = (bin_ / qv_test::unique_name("tnode-")).string();
        fs::copy_file(std::string(QV_BUILD_DIR) + "/tests/node/qv-node", node_);
    }

    void set_mode(const std::string& words) { replace_file(bin_ / "qv-node.mode", words); }

    // One JSON record per node start: {"pid":..,"args":[..]}.
    static std::vector<nlohmann::json> started(const fs::path& dir) {
        std::vector<nlohmann::json> out;
        std::istringstream lines(slurp(dir / "qv-node.args.log"));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    void spawn(VisorChild& child, std::vector<std::string> args, std::uint64_t height) {
        base::run_on_new_runtime(false, [&] { return child.spawn(node_, args, height); });
    }

    // The error-stream files of all spawns at one build height.
    std::vector<fs::path> err_files(std::uint64_t height) const {
        std::vector<fs::path> out;
        const fs::path top = fs::path(base::pelt_dir()) / "data/visor_child_stderr";
        if (!fs::exists(top)) return out;
        for (const auto& e : fs::recursive_directory_iterator(top))
            if (!e.is_directory() && e.path().parent_path().filename() == std::to_string(height))
                out.push_back(e.path());
        return out;
    }

    const qv_test::TempDir tmp_{"child_test.XXXXXX"};
    const fs::path root_ = tmp_.path();
    fs::path bin_;
    std::string node_;
};

// A node that exited is dead whatever else the check saw; the first start has no node before it.
TEST(StartReason, FollowsTheRestartDecision) {
    using base::metrics::StartReason;
    const HealthVerdict stuck{.child_stuck = true, .restart = true};
    const HealthVerdict low{.child_low_memory = true, .restart = true};
    const HealthVerdict both{.child_stuck = true, .child_low_memory = true, .restart = true};
    const HealthVerdict gone{.restart = true};
    const std::optional<ExitStatus> exited = ExitStatus{false, 1};
    const std::optional<ExitStatus> running;
    struct Case {
        const char* what;
        std::optional<ExitStatus> ended;
        bool had_node;
        HealthVerdict verdict;
        StartReason want;
    };
    const std::vector<Case> cases{
        {"first", running, false, gone, StartReason::First},
        {"first even if memory is low", running, false, low, StartReason::First},
        {"exited", exited, true, gone, StartReason::Dead},
        {"exited while short of memory", exited, true, low, StartReason::Dead},
        {"stuck", running, true, stuck, StartReason::Stuck},
        {"stuck and short of memory", running, true, both, StartReason::Stuck},
        {"short of memory", running, true, low, StartReason::LowMemory},
        {"not running, no status yet", running, true, gone, StartReason::Dead},
    };
    for (const Case& c : cases)
        EXPECT_EQ(start_reason_of(c.ended, c.had_node, c.verdict), c.want) << c.what;
}

TEST(ChildErrFln, DayDirectoryTwentyDaysAhead) {
    struct Case {
        const char* now;
        std::uint64_t height;
        const char* want;
    };
    const Case cases[] = {
        {"2024-12-31T23:59:59", 7, "/p/data/visor_child_stderr/20250120/7/2024-12-31T23:59:59Z"},
        {"2024-05-01T10:20:30.123456789", 0,
         "/p/data/visor_child_stderr/20240521/0/2024-05-01T10:20:30Z"},
        {"2024-02-10T00:00:00", 18446744073709551615ULL,
         "/p/data/visor_child_stderr/20240301/18446744073709551615/2024-02-10T00:00:00Z"},
        {"2023-02-10T00:00:00", 12, "/p/data/visor_child_stderr/20230302/12/2023-02-10T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        EXPECT_EQ(child_err_fln("/p", c.height, *base::Time::parse_iso(c.now)), c.want);
    }
}

TEST_F(ChildTest, ProcessIsCollectedExactlyOnce) {
    const auto missing = ChildProcess::spawn((root_ / "nothing-here").string(), {}, STDERR_FILENO);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().msg.find("nothing-here"), std::string::npos) << missing.error().msg;

    auto exits = ChildProcess::spawn("/bin/sh", {"-c", "exit 3"}, STDERR_FILENO);
    ASSERT_TRUE(exits.has_value()) << exits.error().msg;
    EXPECT_TRUE(exits->has_pidfd());
    ASSERT_TRUE(poll_until([&] { return exits->poll_exit().value_or(false); }));
    EXPECT_EQ(exits->exit_status(), (ExitStatus{false, 3}));
    // Its exit is seen, not collected: its ID stays its own until the kill step collects it.
    EXPECT_EQ(proc_state(exits->pid()), 'Z');
    ASSERT_TRUE(exits->poll_exit().has_value());
    ASSERT_TRUE(exits->kill_and_collect().has_value());
    EXPECT_EQ(exits->exit_status(), (ExitStatus{false, 3}));
    EXPECT_TRUE(pid_gone(exits->pid()));
    // A second wait on a collected process would fail with "no child"; none may happen.
    ASSERT_TRUE(exits->poll_exit().has_value());
    ASSERT_TRUE(exits->kill_and_collect().has_value());

    auto sleeper = ChildProcess::spawn("/bin/sleep", {"60"}, STDERR_FILENO);
    ASSERT_TRUE(sleeper.has_value());
    const auto still_running = sleeper->poll_exit();
    ASSERT_TRUE(still_running.has_value());
    EXPECT_FALSE(*still_running);
    ASSERT_TRUE(sleeper->kill_and_collect().has_value());
    EXPECT_EQ(sleeper->exit_status(), (ExitStatus{true, SIGKILL}));
    EXPECT_TRUE(pid_gone(sleeper->pid()));

    // Dropping a process that was never collected ends it and leaves no zombie behind.
    pid_t dropped_pid = -1;
    {
        auto dropped = ChildProcess::spawn("/bin/sleep", {"60"}, STDERR_FILENO);
        ASSERT_TRUE(dropped.has_value());
        ChildProcess moved = std::move(*dropped);
        dropped_pid = moved.pid();
    }
    EXPECT_TRUE(pid_gone(dropped_pid));
}

TEST_F(ChildTest, StatusAndItsConsoleLine) {
    VisorChild child;
    const auto status_with = [&](std::uint64_t n, const std::string& err_fln) {
        return base::short_cmd() + " @@ child status @@ [start_time: " + child.start_time().diag() +
               "] @ [n_restarts: " + std::to_string(n) + "] @ [err_fln: " + err_fln + "]\n";
    };
    EXPECT_EQ(child.status(), status_with(0, "\"\""));

    const qv_test::FdCapture out(STDOUT_FILENO, root_ / "stdout");
    child.log_status();
    child.log_status();
    const std::string first = out.so_far();
    EXPECT_EQ(count_of(first, "child status"), 1u) << first;
    EXPECT_NE(first.find(" WARN >>> "), std::string::npos) << first;
    // The status text brings its own line end before the console line's two.
    EXPECT_TRUE(first.ends_with(status_with(0, "\"\"") + "\n\n")) << first;

    EXPECT_EQ(child.kill(), 1u);
    EXPECT_EQ(child.kill(), 2u);
    EXPECT_EQ(child.status(), status_with(2, "\"\""));
    child.log_status();
    EXPECT_EQ(count_of(out.so_far(), "child status"), 2u) << out.so_far();

    const base::Time before_spawn = child.start_time();
    spawn(child, {}, 3);
    ASSERT_TRUE(child.err_fln().has_value());
    EXPECT_GT(child.start_time(), before_spawn);
    EXPECT_EQ(child.status(), status_with(2, "\"" + *child.err_fln() + "\""));
    child.log_status();
    child.log_status();
    EXPECT_EQ(count_of(out.so_far(), "child status"), 3u) << out.so_far();
}

TEST_F(ChildTest, SpawnRunsTheNodeWithItsArgumentsAndErrorStream) {
    VisorChild child;
    const std::vector<std::string> args{"run-non-validator", "--chain", "Local", "two words"};
    spawn(child, args, 7);

    const ChildProcess* process = child.process();
    ASSERT_NE(process, nullptr);
    EXPECT_TRUE(child.running());
    EXPECT_EQ(child.n_restarts(), 0u);
    ASSERT_TRUE(poll_until([&] { return started(bin_).size() == 1; }));
    const auto record = started(bin_).front();
    EXPECT_EQ(record["pid"].get<int>(), process->pid());
    EXPECT_EQ(record["args"].get<std::vector<std::string>>(), args);

    const std::string err_fln = *child.err_fln();
    const std::string prefix = base::pelt_dir() + "/data/visor_child_stderr/";
    ASSERT_TRUE(err_fln.starts_with(prefix)) << err_fln;
    const std::string rest = err_fln.substr(prefix.size());
    EXPECT_TRUE(qv_test::full_match(
        rest, "[0-9]{8}/7/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"))
        << rest;
    EXPECT_TRUE(fs::is_regular_file(err_fln));

    const pid_t pid = process->pid();
    EXPECT_EQ(child.kill(), 1u);
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.process()->exit_status(), (ExitStatus{true, SIGKILL}));
    EXPECT_TRUE(pid_gone(pid));
}

TEST_F(ChildTest, NodeInheritsNoDescriptorOfTheVisor) {
    set_mode("no_state");
    // A descriptor without close-on-exec, as a careless library might leave one.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    VisorChild child;
    spawn(child, {}, 1);
    ::close(leaky);
    const pid_t pid = child.process()->pid();
    ASSERT_TRUE(poll_until([&] { return started(bin_).size() == 1; }));

    const fs::path fd_dir = fmt::format("/proc/{}/fd", pid);
    std::set<int> fds;
    const bool only_standard = poll_until([&] {
        fds.clear();
        for (const auto& e : fs::directory_iterator(fd_dir))
            fds.insert(std::stoi(e.path().filename().string()));
        return !fds.empty() && *fds.rbegin() <= 2;
    });
    EXPECT_TRUE(only_standard) << fmt::format("{}", fmt::join(fds, " "));
    EXPECT_TRUE(fds.contains(2));
    EXPECT_EQ(fs::read_symlink(fd_dir / "2").string(), *child.err_fln());
    EXPECT_EQ(fs::read_symlink(fd_dir / "1"), fs::read_symlink("/proc/self/fd/1"));
}

// The kill step ends everything the node left behind: a member of its group that outlives it,
// and what left its group and session (a daemon: setsid, standard streams on /dev/null, here
// named run-client). The visor is the child subreaper, so what the node leaves re-parents to it
// and is provably its own; it is ended and collected by pid. A run-client that the node did not
// start (here one of the test's own) is left alone, and no group is signalled once its leader
// was collected.
TEST_F(ChildTest, KillEndsWhatTheNodeLeftBehindAndNothingElse) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    const fs::path helper_dir = root_ / "helper";
    fs::create_directories(helper_dir);
    const std::string run_client = (helper_dir / "run-client").string();
    fs::copy_file("/bin/sleep", run_client);
    const fs::path left = root_ / "left";
    replace_file(node_, fmt::format("#!/bin/sh\n"
                                    "[ \"$1\" = --version ] && exit 0\n"
                                    "sleep 300 </dev/null >/dev/null 2>&1 &\n"
                                    "echo $! > {0}.member.tmp && mv {0}.member.tmp {0}.member\n"
                                    "setsid -f sh -c 'echo $$ > {0}.daemon.tmp && "
                                    "mv {0}.daemon.tmp {0}.daemon && exec {1} 300' "
                                    "</dev/null >/dev/null 2>&1\n"
                                    "while [ ! -e {0}.daemon ]; do sleep 0.05; done\n"
                                    "[ \"$1\" = exit ] && exit 1\n"
                                    "exec sleep 300\n",
                                    left.string(), run_client));
    fs::permissions(node_, fs::perms::owner_all);

    auto& probe = qv_test::GroupKillProbe::get();
    enum class At { running, exit_seen, zombie };
    for (const At at : {At::running, At::exit_seen, At::zombie}) {
        SCOPED_TRACE(at == At::running     ? "running at the kill"
                     : at == At::exit_seen ? "exit seen before the kill"
                                           : "a zombie at the kill");
        fs::remove(left.string() + ".member");
        fs::remove(left.string() + ".daemon");
        auto outside = ChildProcess::spawn(run_client, {"300"}, STDERR_FILENO);
        ASSERT_TRUE(outside.has_value());
        probe.reset();

        VisorChild child;
        spawn(child, {at == At::running ? "run" : "exit"}, 2);
        const pid_t pid = child.process()->pid();
        ASSERT_TRUE(poll_until([&] { return fs::exists(left.string() + ".daemon"); }));
        const pid_t member = std::stoi(slurp(left.string() + ".member"));
        const pid_t daemon = std::stoi(slurp(left.string() + ".daemon"));
        ASSERT_TRUE(poll_until(
            [&] { return slurp(fmt::format("/proc/{}/comm", daemon)) == "run-client\n"; }));
        if (at == At::exit_seen) {
            ASSERT_TRUE(poll_until([&] { return !child.running(); }));
        } else if (at == At::zombie) {
            ASSERT_TRUE(poll_until([&] { return proc_state(pid) == 'Z'; }));
        }

        EXPECT_EQ(child.kill(), 1u);
        EXPECT_EQ(child.process()->exit_status(),
                  at == At::running ? (ExitStatus{true, SIGKILL}) : (ExitStatus{false, 1}));
        EXPECT_TRUE(pid_gone(pid));
        EXPECT_TRUE(pid_gone(member));
        EXPECT_TRUE(pid_gone(daemon));
        EXPECT_EQ(probe.late(), std::vector<pid_t>{});

        const auto outside_ended = outside->poll_exit();
        ASSERT_TRUE(outside_ended.has_value());
        EXPECT_FALSE(*outside_ended) << "the run-client the node did not start runs on";
        ASSERT_TRUE(outside->kill_and_collect().has_value());
    }
}

// The gate runs the file itself: a shell would run an empty file or a script without an
// interpreter line as a script and pass it.
TEST_F(ChildTest, VersionGateRunsTheFileItselfWithinADeadline) {
    struct Case {
        const char* name;
        std::string body;  // empty: the test node itself
        fs::perms perms;
        std::string mode;
        std::string want_error;  // empty: the gate passes
    };
    const auto exec = fs::perms::owner_all;
    const Case cases[] = {
        {"the test node", "", exec, "", ""},
        {"a node refusing --version", "", exec, "version_fail", "exit status: 1"},
        {"an empty file", "\n", exec, "", "Exec format error"},
        {"a script without an interpreter line", "echo 1.0\n", exec, "", "Exec format error"},
        {"no execute permission", "", fs::perms::owner_read | fs::perms::owner_write, "",
         "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = root_ / "gate" / c.name;
        fs::create_directories(path.parent_path());
        if (c.body.empty()) {
            fs::copy_file(node_, path, fs::copy_options::overwrite_existing);
        } else {
            // "\n" stands for an empty file: a 0-byte build.
            replace_file(path, c.body == "\n" ? std::string() : c.body);
        }
        fs::permissions(path, c.perms);
        replace_file(path.parent_path() / "qv-node.mode", c.mode);
        const auto gate = version_gate(path.string());
        if (c.want_error.empty()) {
            EXPECT_TRUE(gate.has_value()) << gate.error().msg;
        } else {
            ASSERT_FALSE(gate.has_value());
            EXPECT_NE(gate.error().msg.find(c.want_error), std::string::npos) << gate.error().msg;
        }
    }
    // A build whose --version never returns is ended with everything it started.
    const fs::path hang = root_ / "gate" / "hangs";
    const fs::path child_pid = root_ / "gate" / "hangs.child";
    replace_file(hang,
                 fmt::format("#!/bin/sh\nsleep 300 &\necho $! > {}\nwait\n", child_pid.string()));
    fs::permissions(hang, exec);
    const auto start = Clock::now();
    const auto gate = version_gate(hang.string(), 1.0);
    ASSERT_FALSE(gate.has_value());
    EXPECT_NE(gate.error().msg.find("timed out after 1 s"), std::string::npos) << gate.error().msg;
    EXPECT_LT(Clock::now() - start, 10s);
    const pid_t grandchild = std::stoi(slurp(child_pid));
    EXPECT_TRUE(poll_until([&] { return qv_test::pid_ended(grandchild); }));
}

TEST_F(ChildTest, RefusedStartIsAnErrorWithTheReason) {
    const fs::path empty = root_ / "empty-node";
    replace_file(empty, "");
    fs::permissions(empty, fs::perms::owner_all);
    const auto refused = ChildProcess::spawn(empty.string(), {}, STDERR_FILENO);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().msg.find("Exec format error"), std::string::npos)
        << refused.error().msg;
}

TEST_F(ChildTest, RestartPassesUntilTheNodeSurvives) {
    set_mode("crash_after=1");
    const qv_test::FdCapture out(STDOUT_FILENO, root_ / "stdout");
    VisorChild child;
    const std::vector<std::string> args{"run-non-validator", "--serve-eth-rpc"};
    std::atomic<bool> done = false;
    std::thread runner([&] {
        base::run_on_new_runtime(false, [&] { return child.restart(node_, args, 4); });
        done = true;
    });
    // The first node crashes within its five seconds; the next one is healthy.
    const bool first_started = poll_until([&] { return started(bin_).size() == 1; });
    set_mode("");
    const bool restarted = poll_until([&] { return done.load(); }, 40s);
    // The passes use this case's locals, so they are waited for whatever happened; standard
    // output is captured, hence the note on standard error while a late run is awaited.
    if (!restarted) std::fputs("the restart passes outlast 40 s; waiting for them\n", stderr);
    runner.join();
    ASSERT_TRUE(first_started);
    ASSERT_TRUE(restarted) << out.so_far();

    const std::string text = out.so_far();
    const std::string named = fmt::format(
        " @@ [active_binary_height: 4] @ [binary_path: \"{}\"] @ [args: [\"run-non-validator\", "
        "\"--serve-eth-rpc\"]]\n\n",
        node_);
    EXPECT_EQ(count_of(text, " @@ restarting child" + named), 2u) << text;
    EXPECT_EQ(count_of(text, " @@ successfully restarted child" + named), 1u) << text;
    EXPECT_LT(text.rfind("restarting child"), text.find("successfully restarted child")) << text;
    EXPECT_EQ(count_of(text, "qv-node started"), 2u) << text;
    EXPECT_EQ(started(bin_).size(), 2u);
    EXPECT_EQ(err_files(4).size(), 2u);
    EXPECT_TRUE(child.running());
    EXPECT_EQ(child.n_restarts(), 0u);
    EXPECT_EQ(child.kill(), 1u);
}

TEST_F(ChildTest, HealthOfARealNode) {
    VisorChild child;
    // Nothing spawned yet: the first iteration starts the node.
    EXPECT_TRUE(child.should_restart());

    spawn(child, {}, 1);
    EXPECT_FALSE(child.should_restart());

    // The same check an hour later: the node has written no consensus time for that long.
    // Each spawn at its own height, so that no two share an error-stream file.
    set_mode("stuck");
    child.kill();
    spawn(child, {}, 2);
    std::ofstream(*child.err_fln(), std::ios::app) << "log: CONFIGURATION ERROR seen by a peer\n";
    EXPECT_TRUE(child.should_restart_at(3600.0));
    EXPECT_TRUE(child.running()) << "a running node is restarted, never taken for misconfigured";

    set_mode("crash_after=0");
    child.kill();
    spawn(child, {}, 3);
    ASSERT_TRUE(poll_until([&] { return !child.running(); }));
    EXPECT_TRUE(child.should_restart());
    child.kill();
}

// Stuck means standing still, wherever the consensus time lies: a node an hour behind that
// advances is left alone an hour on, a node a day ahead that froze is restarted, and the
// console says why.
TEST_F(ChildTest, StuckIsJudgedByProgressNotByTheClock) {
    struct Case {
        const char* mode;
        bool advances;
        bool want_restart;
    };
    const Case cases[] = {
        {"consensus_offset=-3600", true, false},
        {"stuck consensus_offset=86400", false, true},
    };
    std::uint64_t height = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        set_mode(c.mode);
        VisorChild child;
        spawn(child, {}, ++height);
        ASSERT_TRUE(poll_until([] { return read_abci_state().has_value(); }));
        const base::Time first = read_abci_state()->consensus_time;
        qv_test::FdCapture out(STDOUT_FILENO, root_ / "out.txt");
        EXPECT_FALSE(child.should_restart());
        if (c.advances) {
            ASSERT_TRUE(poll_until([&] {
                const auto s = read_abci_state();
                return s && s->consensus_time > first;
            }));
        }
        EXPECT_EQ(child.should_restart_at(3600.0), c.want_restart);
        const std::string text = out.text();
        if (c.want_restart) {
            // An hour of standing still (and the moments of the test), a day ahead.
            EXPECT_NE(text.find(" @@ the node needs a restart @@ [reason: \"stuck\"] @ "
                                "[secs_since_progress: 360"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("[consensus_age_secs: -8"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("needs a restart"), std::string::npos) << text;
        }
        child.kill();
        fs::remove(fs::path(base::pelt_dir()) / "zentrovault_data/visor_abci_state.json");
    }
}

// Every restart of a started node says why on the console, also when no alert goes out (on
// Local no critical message is ever posted).
TEST_F(ChildTest, ADeadNodeIsToldWithItsExit) {
    VisorChild child;
    spawn(child, {}, 1);
    const pid_t pid = child.process()->pid();
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(poll_until([&] { return !child.running(); }));
    qv_test::FdCapture out(STDOUT_FILENO, root_ / "out.txt");
    EXPECT_TRUE(child.should_restart());
    EXPECT_NE(out.text().find(fmt::format(" @@ the node needs a restart @@ [reason: \"dead\"] @ "
                                          "[exit: \"signal: 9 (SIGKILL)\"] @ [pid: {}]",
                                          pid)),
              std::string::npos)
        << out.text();
    child.kill();
}

TEST_F(ChildTest, ConfigurationErrorOfADeadNodeStopsTheVisor) {
    set_mode("config_error");
    EXPECT_DEATH(
        {
            VisorChild child;
            spawn(child, {}, 1);
            poll_until([&] { return !child.running(); });
            child.should_restart();
        },
        "child has configuration error .* @@ child status @@ \\[start_time: Time\\(");
}

TEST_F(ChildTest, FatalStopsBeforeAnyNodeRuns) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message;
    };
    const std::string name = fs::path(node_).filename().string();
    std::optional<ChildProcess> stray;
    const Case cases[] = {
        {"version gate refused", [&] { set_mode("version_fail"); },
         name + " --version: exit status: 1"},
        {"binary not executable",
         [&] {
             set_mode("");
             fs::permissions(node_, fs::perms::owner_read | fs::perms::owner_write);
         },
         name + " --version: Permission denied"},
        {"stray node running",
         [&] {
             fs::permissions(node_, fs::perms::owner_all);
             set_mode("no_state");
             auto p = ChildProcess::spawn(node_, {"by-hand"}, STDERR_FILENO);
             ASSERT_TRUE(p.has_value());
             stray.emplace(std::move(*p));
             ASSERT_TRUE(poll_until([&] { return started(bin_).size() == 1; }));
         },
         "matching procs found for keywords \\{Pid\\([0-9]+\\): \".*" + name +
             " by-hand .*\\} \\[\"" + name + "\"\\]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_DEATH(
            {
                VisorChild child;
                spawn(child, {}, 9);
            },
            c.message);
    }
    EXPECT_TRUE(started(bin_).size() == 1) << "only the stray node ever started";
}

// Trouble that may pass (no file or directory for the error stream on a full or read-only
// disk, a version check the system ended) fails the one pass that met it: no fatal stop, no
// unchecked node, and the next pass starts the node once the trouble is gone.
TEST_F(ChildTest, PassingTroubleFailsThePassOnly) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> mend;
        std::string error;
    };
    std::vector<fs::path> made;
    const Case cases[] = {
        {"error-stream file cannot be created",
         [&] {
             // Every name the next minute could give is a link to itself.
             const base::Time now = base::Time::now();
             for (int k = -2; k <= 60; ++k) {
                 const fs::path p = child_err_fln(base::pelt_dir(), 9, now.plus_secs(k));
                 fs::create_directories(p.parent_path());
                 if (!fs::is_symlink(p)) fs::create_symlink(p.filename(), p);
                 made.push_back(p);
             }
         },
         [&] {
             for (const auto& p : made) fs::remove(p);
         },
         "visor restart file error: Os { code: 40, message: \"Too many levels of symbolic "
         "links\" }"},
        {"error-stream directory cannot be created",
         [&] {
             const fs::path day =
                 fs::path(child_err_fln(base::pelt_dir(), 9, base::Time::now())).parent_path();
             fs::remove_all(day.parent_path());
             qv_test::put(day.parent_path(), "a file where the day's directory goes");
         },
         [&] {
             fs::remove(fs::path(child_err_fln(base::pelt_dir(), 9, base::Time::now()))
                            .parent_path()
                            .parent_path());
         },
         "could not create the error-stream directory of "},
        {"version check ended by a signal",
         [&] {
             fs::rename(node_, node_ + ".real");
             qv_test::put(node_,
                          "#!/bin/sh\n[ \"$1\" = --version ] && kill -9 $$\nexec \"$0.real\" "
                          "\"$@\"\n");
             fs::permissions(node_, fs::perms::owner_all);
         },
         [&] {
             fs::remove(node_);
             fs::rename(node_ + ".real", node_);
         },
         "the version check could not run: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        made.clear();
        c.arrange();
        VisorChild child;
        base::Result<void> pass;
        base::run_on_new_runtime(false, [&]() -> boost::asio::awaitable<void> {
            pass = co_await child.spawn(node_, {}, 9);
        });
        ASSERT_FALSE(pass.has_value());
        EXPECT_NE(pass.error().msg.find(c.error), std::string::npos) << pass.error().msg;
        EXPECT_EQ(child.process(), nullptr);
        EXPECT_TRUE(started(bin_).empty()) << "no node without its check and its stream";
        c.mend();
        spawn(child, {}, 9);
        ASSERT_NE(child.process(), nullptr);
        EXPECT_TRUE(child.running());
        child.kill();
        fs::remove(bin_ / "qv-node.args.log");
    }
}

// A node that has become another user cannot be killed by the visor: the refusal is heard at
// once, a destructor gives up instead of blocking for ever. Played by a process that drops to
// an unprivileged user after starting its node as root.
TEST_F(ChildTest, KillRefusedIsReportedAndNeverBlocksADestructor) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a node another user cannot kill";
    const fs::path pid_file = root_ / "refused.pid";
    EXPECT_EXIT(
        {
            auto node = ChildProcess::spawn("/bin/sleep", {"300"}, STDERR_FILENO);
            if (!node) std::_Exit(10);
            replace_file(pid_file, std::to_string(node->pid()));
            if (::setresuid(65534, 65534, 65534) != 0) std::_Exit(11);
            int refusals = 0;
            int last_error = 0;
            const auto killed = node->kill_and_collect(1.5, [&](int error) {
                ++refusals;
                last_error = error;
            });
            if (killed || refusals < 1 || last_error != EPERM) std::_Exit(12);
            std::fprintf(stderr, "%s\n", killed.error().msg.c_str());
            const auto start = Clock::now();
            { ChildProcess dropped = std::move(*node); }
            std::_Exit(Clock::now() - start < 15s ? 0 : 13);
        },
        ::testing::ExitedWithCode(0),
        "SIGKILL to pid [0-9]+ refused for [0-9]+ s: Operation "
        "not permitted");
    const pid_t node = std::stoi(slurp(pid_file));
    ::kill(node, SIGKILL);
}

}  // namespace
}  // namespace net_utils
