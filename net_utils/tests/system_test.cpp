#include "system.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diag.hpp"
#include "qv_test.hpp"

extern char** environ;

namespace net_utils {
namespace {

using qv_test::poll_until;
using qv_test::proc_state;
using qv_test::TempDir;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::KilledBySignal;
namespace fs = std::filesystem;

// Started with this variable set, the test program idles before any test runs, whatever its
// arguments: a process with any command line a case needs. Set to "fork", it first forks a copy
// of itself that idles too, as a helper forked without exec does.
constexpr const char* k_idle_env = "QV_SYSTEM_TEST_IDLE";
[[maybe_unused]] const bool k_idle = [] {
    const char* mode = std::getenv(k_idle_env);
    if (mode == nullptr) return false;
    if (std::string_view(mode) == "fork") (void)::fork();
    for (;;) ::pause();
}();

// A program name that no other process of the host runs.
std::string unique_name() {
    return qv_test::unique_name("qvdisc");
}

std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string raw_cmdline(pid_t pid) {
    return qv_test::slurp(fmt::format("/proc/{}/cmdline", pid));
}

bool wait_for_state(pid_t pid, char state) {
    return poll_until([&] { return proc_state(pid) == state; });
}

// The processes a test starts, each in a process group of its own; every group is killed and
// its leader reaped when the test ends, so a script's children go too.
class Procs {
  public:
    Procs() = default;
    Procs(const Procs&) = delete;
    Procs& operator=(const Procs&) = delete;
    ~Procs() {
        for (const pid_t pid : pids_) {
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }

    // Runs `program` with the argument list `argv` (argv[0] included); `program` is looked up
    // in PATH when it has no "/".
    pid_t spawn(const std::string& program, const std::vector<std::string>& argv,
                char** env = environ) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        pid_t pid = 0;
        const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, &attr, args.data(), env);
        posix_spawnattr_destroy(&attr);
        EXPECT_EQ(rc, 0) << program;
        if (rc != 0) return -1;
        pids_.push_back(pid);
        return pid;
    }

    // An idle process whose command line is exactly `argv`; returns once the kernel shows it.
    pid_t idle(const std::vector<std::string>& argv, std::string_view mode = "1") {
        std::vector<std::string> env_text{fmt::format("{}={}", k_idle_env, mode)};
        for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        const pid_t pid = spawn("/proc/self/exe", argv, env.data());
        std::string want;
        for (const auto& a : argv) want += a + '\0';
        // Asleep in pause(), so that its description no longer changes.
        EXPECT_TRUE(poll_until([&] { return raw_cmdline(pid) == want && proc_state(pid) == 'S'; }))
            << argv[0];
        return pid;
    }

    // A sleeping process whose command line is `argv0` followed by " 300".
    pid_t sleeper(const std::string& argv0) { return spawn("sleep", {argv0, "300"}); }

  private:
    std::vector<pid_t> pids_;
};

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        std::getline(in, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        if (fields >> state >> ppid && ppid == pid) out.push_back(std::stoi(name));
    }
    return out;
}

TEST(ProgramName, FirstWordOrTheScriptAnInterpreterRuns) {
    using namespace std::string_literals;
    struct Case {
        std::string raw;  // as /proc/<pid>/cmdline holds it
        std::string program;
    };
    const Case cases[] = {
        {"qv-node\0"s, "qv-node"},
        {"/opt/qv/qv-node\0--chain\0Local\0"s, "qv-node"},
        {"./qv-visor\0run-validator\0"s, "qv-visor"},
        // No NUL at the end (a process that rewrote its arguments), or NUL padding.
        {"/usr/bin/qv-node"s, "qv-node"},
        {"qv-node\0\0\0\0"s, "qv-node"},
        {"/opt/qv-node/bin/qv-visor\0run\0"s, "qv-visor"},
        {"qv-node.download\0--version\0"s, "qv-node.download"},
        {"tail\0-F\0/var/log/qv-node.log\0"s, "tail"},
        // A script through its interpreter, by name or by path.
        {"/bin/sh\0/opt/qv/qv-node\0--chain\0"s, "qv-node"},
        {"bash\0qv-node\0"s, "qv-node"},
        {"/usr/bin/python3.11\0/srv/qv-node\0"s, "qv-node"},
        {"python\0qv-node\0"s, "qv-node"},
        {"python3\0qv-node\0"s, "qv-node"},
        {"python2.7\0qv-node\0"s, "qv-node"},
        {"perl\0/x/qv-visor\0"s, "qv-visor"},
        {"node\0/x/qv-node\0"s, "qv-node"},
        // An interpreter without a script: options, a command string, nothing at all.
        {"sh\0-c\0cd /opt && ./qv-visor run\0"s, "sh"},
        {"/bin/bash\0-x\0/opt/qv-node\0"s, "bash"},
        {"python3\0-m\0qv-node\0"s, "python3"},
        {"bash\0"s, "bash"},
        {"bash\0\0qv-node\0"s, "bash"},
        // Not interpreters: the second word is an argument.
        {"python3x\0qv-node\0"s, "python3x"},
        {"python3.\0qv-node\0"s, "python3."},
        {"pythonista\0qv-node\0"s, "pythonista"},
        {"timeout\0"
         "100\0./qv-visor\0"s,
         "timeout"},
        {"/usr/bin/env\0qv-node\0"s, "env"},
        // Nothing to name: a kernel thread or a zombie.
        {""s, ""},
        {"\0"s, ""},
        {"/opt/qv/\0"s, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(program_name(c.raw), c.program) << base::diag(c.raw);
}

// Look-alikes and real instances side by side, as the visor's two checks see them: `node` is
// the node's program name, `visor` the visor's file name.
TEST(ProcsNamed, CountsProgramsNotMentions) {
    const std::string node = unique_name() + "-node";
    const std::string visor = unique_name() + "-visor";
    enum Is { neither, a_node, a_visor };
    struct Case {
        std::vector<std::string> argv;
        Is is;
    };
    const Case cases[] = {
        {{"tail", "-F", "/var/log/" + node + ".log"}, neither},
        {{"strace", "-f", "-p", "1", "-o", "/tmp/" + node + ".trace"}, neither},
        {{"gdb", "--args", "/opt/qv/" + node}, neither},
        {{"grep", visor}, neither},
        {{"vim", visor + ".json"}, neither},
        {{"less", "/var/log/" + visor + "/error"}, neither},
        {{"timeout", "100", "/opt/qv/" + visor, "run-non-validator"}, neither},
        {{"sh", "-c", "cd /opt/qv && ./" + visor + " run-non-validator"}, neither},
        {{"/bin/sh", "-c", "/opt/qv/" + node + " --version"}, neither},
        {{"su", "-c", "/opt/qv/" + visor + " run-validator", "node"}, neither},
        {{"sudo", "-u", "node", "/opt/qv/" + visor, "run-validator"}, neither},
        {{"tmux", "new-session", "-d", "/opt/qv/" + visor + " run-validator"}, neither},
        {{"python3", "scripts/dev.py", "cmake", "--build", "build", "--target", visor}, neither},
        {{"/opt/qv/" + node + ".download", "--version"}, neither},
        {{"/opt/qv/" + node + "-old", "--chain", "Local"}, neither},
        {{"/opt/qv/" + node, "--chain", "Local", "run-non-validator"}, a_node},
        {{node}, a_node},
        {{"/bin/sh", "/opt/qv/" + node, "--chain", "Local"}, a_node},
        {{"python3.11", "/srv/" + node}, a_node},
        {{"/opt/qv/" + visor, "run-non-validator"}, a_visor},
        // Installed under a directory named after the node, still the visor only.
        {{"/opt/" + node + "/bin/" + visor, "run-non-validator"}, a_visor},
        {{"/bin/bash", "/usr/local/bin/" + visor, "run-validator"}, a_visor},
    };
    Procs procs;
    std::vector<pid_t> pids;
    for (const auto& c : cases) pids.push_back(procs.idle(c.argv));

    const ProcMap nodes = procs_named({node});
    const ProcMap visors = procs_named({visor});
    const ProcMap both = procs_named({visor, node});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].argv[0] + (cases[i].argv.size() > 1 ? " " + cases[i].argv[1] : ""));
        EXPECT_EQ(nodes.count(pids[i]), cases[i].is == a_node ? 1u : 0u);
        EXPECT_EQ(visors.count(pids[i]), cases[i].is == a_visor ? 1u : 0u);
        EXPECT_EQ(both.count(pids[i]), cases[i].is == neither ? 0u : 1u);
    }
    EXPECT_EQ(nodes.size(), 4u) << procs_diag(nodes);
    EXPECT_EQ(visors.size(), 3u) << procs_diag(visors);
    EXPECT_TRUE(procs_named({}).empty());
}

TEST(ProcsNamed, ScriptStartedThroughItsFirstLineCounts) {
    const TempDir dir;
    const std::string node = unique_name() + "-node";
    const fs::path script = dir / node;
    std::ofstream(script) << "#!/bin/sh\nsleep 300\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    Procs procs;
    const pid_t pid = procs.spawn(script.string(), {script.string(), "--chain", "Local"});
    // The kernel puts the interpreter in front of the script's path.
    const std::string want = fmt::format("/bin/sh {} --chain Local Sleep ", script.string());
    ProcMap m;
    ASSERT_TRUE(poll_until([&] {
        m = procs_named({node});
        return m.count(pid) == 1 && m.at(pid).starts_with(want);
    })) << procs_diag(m);
    EXPECT_EQ(m.size(), 1u) << procs_diag(m);
}

TEST(ProcsNamed, ThisProcessCountsItsAncestorsNever) {
    // This test program's own name, and another process running a program of that name,
    // started by a shell (one started by this process would be taken for a fork of it).
    const auto exe = std::filesystem::read_symlink("/proc/self/exe");
    const std::string self = exe.filename().string();
    Procs procs;
    const pid_t shell = procs.spawn(
        "bash", {"bash", "-c",
                 fmt::format("export {}=1; exec -a /elsewhere/{} {} --gtest_list_tests & wait",
                             k_idle_env, self, exe.string())});
    std::vector<pid_t> children;
    ASSERT_TRUE(poll_until([&] {
        children = children_of(shell);
        return children.size() == 1 && raw_cmdline(children[0]).starts_with("/elsewhere/");
    }));
    const pid_t other = children[0];
    const ProcMap m = procs_named({self});
    EXPECT_EQ(m.count(::getpid()), 1u) << procs_diag(m);
    EXPECT_EQ(m.count(other), 1u) << procs_diag(m);
    // A copy of this process, forked, has it as an ancestor: a wrapper named like the visor
    // that started it is not a second visor, and the copy itself counts once.
    EXPECT_EXIT(
        {
            const ProcMap seen = procs_named({self});
            std::fprintf(stderr, "%s\n", procs_diag(seen).c_str());
            std::_Exit(seen.count(other) == 1 && seen.count(::getpid()) == 1 &&
                               seen.count(::getppid()) == 0
                           ? 0
                           : 1);
        },
        ExitedWithCode(0), "");
}

TEST(ProcsNamed, AForkOfAnInstanceIsPartOfIt) {
    const std::string node = unique_name() + "-node";
    Procs procs;
    const pid_t parent = procs.idle({"/opt/qv/" + node, "--chain", "Local"}, "fork");
    std::vector<pid_t> forked;
    ASSERT_TRUE(poll_until([&] { return (forked = children_of(parent)).size() == 1; }));
    ASSERT_EQ(raw_cmdline(forked[0]), raw_cmdline(parent));
    // Another instance of the same program, not started by the first, still counts.
    const pid_t other = procs.idle({"/usr/local/bin/" + node});

    const ProcMap m = procs_named({node});
    EXPECT_EQ(m.count(parent), 1u) << procs_diag(m);
    EXPECT_EQ(m.count(forked[0]), 0u) << procs_diag(m);
    EXPECT_EQ(m.count(other), 1u) << procs_diag(m);
    EXPECT_EQ(m.size(), 2u) << procs_diag(m);
}

TEST(ProcsNamed, DescribesCommandLineStateAndStartTime) {
    Procs procs;
    const std::string u = unique_name();
    const std::int64_t before = now_secs();
    const pid_t pid = procs.sleeper(u);
    const std::int64_t after = now_secs();
    ASSERT_TRUE(wait_for_state(pid, 'S'));

    const ProcMap m = procs_named({u});
    ASSERT_EQ(m.size(), 1u) << procs_diag(m);
    ASSERT_EQ(m.begin()->first, pid);
    const std::string& desc = m.begin()->second;
    const std::string head = u + " 300 Sleep ";
    ASSERT_TRUE(desc.starts_with(head)) << desc;
    const std::string secs = desc.substr(head.size());
    ASSERT_EQ(secs.find_first_not_of("0123456789"), std::string::npos) << desc;
    // The boot time is whole seconds and the start a whole number of ticks after it.
    EXPECT_GE(std::stoll(secs), before - 2);
    EXPECT_LE(std::stoll(secs), after + 2);
}

TEST(ProcsNamed, StoppedProcessesAreDescribedByTheirStateAndZombiesNameNoProgram) {
    Procs procs;
    const std::string u = unique_name();
    // Never reaped until the end of the test: a zombie with an empty command line.
    const pid_t zombie = procs.spawn("true", {u});
    const pid_t stopped = procs.sleeper(u);
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    ASSERT_TRUE(wait_for_state(zombie, 'Z'));
    ASSERT_TRUE(wait_for_state(stopped, 'T'));

    const ProcMap m = procs_named({u});
    EXPECT_EQ(m.count(zombie), 0u) << procs_diag(m);
    ASSERT_EQ(m.count(stopped), 1u) << procs_diag(m);
    EXPECT_TRUE(m.at(stopped).starts_with(u + " 300 Stop ")) << m.at(stopped);
}

TEST(ProcsNamed, StateIsReadAfterTheLastParenthesisOfTheCommandName) {
    // The kernel names a process after the file it executed; this name fakes a state field.
    const TempDir dir;
    const fs::path link = dir / "a) Z 7 (b";
    std::filesystem::create_symlink("/bin/sleep", link);
    Procs procs;
    const std::string u = unique_name();
    const pid_t pid = procs.spawn(link.string(), {u, "300"});
    ASSERT_TRUE(wait_for_state(pid, 'S'));
    const ProcMap m = procs_named({u});
    ASSERT_EQ(m.count(pid), 1u);
    EXPECT_TRUE(m.at(pid).starts_with(u + " 300 Sleep ")) << m.at(pid);
}

TEST(ProcsDiag, ListsEntriesByPidWithQuotedDescriptions) {
    struct Case {
        ProcMap procs;
        std::string diag;
    };
    const Case cases[] = {
        {{}, "{}"},
        {{{7, "qv-node run Sleep 1700000000"}}, R"({Pid(7): "qv-node run Sleep 1700000000"})"},
        {{{40, "b Run 2"}, {3, R"(a "q" \x)"}}, R"({Pid(3): "a \"q\" \\x", Pid(40): "b Run 2"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(procs_diag(c.procs), c.diag);
    EXPECT_EQ(keywords_diag({}), "[]");
    EXPECT_EQ(keywords_diag({"qv-node", "a\"b"}), R"(["qv-node", "a\"b"])");
}

TEST(StateName, KernelLettersAndUnknownOnes) {
    struct Case {
        char letter;
        const char* name;
    };
    const Case cases[] = {
        {'R', "Run"},          {'S', "Sleep"},       {'D', "UninterruptibleDiskSleep"},
        {'Z', "Zombie"},       {'T', "Stop"},        {'t', "Tracing"},
        {'X', "Dead"},         {'x', "Dead"},        {'K', "Wakekill"},
        {'W', "Waking"},       {'P', "Parked"},      {'I', "Idle"},
        {'s', "Unknown(115)"}, {'?', "Unknown(63)"}, {'\0', "Unknown(0)"},
    };
    for (const auto& c : cases) EXPECT_EQ(state_name(c.letter), c.name) << c.letter;
}

class DuplicateChecks : public ::testing::Test {
  protected:
    std::string u = unique_name();
    Procs procs;

    // Starts idle processes and returns their descriptions as discovery reports them.
    ProcMap idle(const std::vector<std::vector<std::string>>& argvs) {
        for (const auto& argv : argvs) procs.idle(argv);
        return procs_named({u});
    }
};

TEST_F(DuplicateChecks, SecondInstanceStopsTheProcessNamingBoth) {
    const ProcMap m = idle({{u}, {"/opt/" + u, "run"}});
    ASSERT_EQ(m.size(), 2u);
    const auto first = m.begin();
    const auto second = std::next(first);
    const std::string want = fmt::format(
        "more than one matching proc found for keywords matching_procs={{Pid({}): \"{}\", "
        "Pid({}): \"{}\"}} binary_name={}",
        first->first, first->second, second->first, second->second, u);
    EXPECT_EXIT(assert_single_proc(u), KilledBySignal(SIGABRT), HasSubstr(want));
    EXPECT_EXIT(assert_single_proc(u, true), KilledBySignal(SIGABRT), HasSubstr(want));
}

TEST_F(DuplicateChecks, WrappersAndMultiplexersAreNotSecondInstances) {
    const ProcMap m = idle({{u, "run"},
                            {"tmux", "new-session", "-d", u},
                            {"timeout", "100", "./" + u},
                            {"sh", "-c", "cd /opt && ./" + u + " run"}});
    ASSERT_EQ(m.size(), 1u) << procs_diag(m);
    assert_single_proc(u);
    assert_single_proc(u, false);
}

TEST_F(DuplicateChecks, NoneOrOneInstancePasses) {
    assert_single_proc(u);
    assert_no_matching_procs({u});
    idle({{u}});
    assert_single_proc(u);
    assert_no_matching_procs({u + "-other"});
}

TEST_F(DuplicateChecks, AnyMatchStopsTheProcessShowingEntriesThenKeywords) {
    const ProcMap m = idle({{"/usr/local/bin/" + u, "--chain", "Local"}});
    ASSERT_EQ(m.size(), 1u);
    const std::string want =
        fmt::format("matching procs found for keywords {{Pid({}): \"{}\"}} [\"{}\", \"x\"]",
                    m.begin()->first, m.begin()->second, u);
    EXPECT_EXIT(assert_no_matching_procs({u, "x"}), KilledBySignal(SIGABRT), HasSubstr(want));
}

}  // namespace
}  // namespace net_utils
