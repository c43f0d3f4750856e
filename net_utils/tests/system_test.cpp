#include "system.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace net_utils {
namespace {

using ::testing::HasSubstr;
using ::testing::KilledBySignal;

// A keyword that no other process of the host carries.
std::string unique_keyword() {
    static std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("qvdisc{}x{:x}", ::getpid(), rng());
}

std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool poll_until(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready();
}

// The processes a test starts; all are killed and reaped when it ends.
class Procs {
  public:
    Procs() = default;
    Procs(const Procs&) = delete;
    Procs& operator=(const Procs&) = delete;
    ~Procs() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }

    // Runs `program` (looked up in PATH) with the given argument list, argv[0] included.
    pid_t spawn(const std::string& program, const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = 0;
        const int rc =
            ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, args.data(), environ);
        EXPECT_EQ(rc, 0) << program;
        if (rc != 0) return -1;
        pids_.push_back(pid);
        return pid;
    }

    // A sleeping process whose command line is `argv0` followed by " 300".
    pid_t sleeper(const std::string& argv0) { return spawn("sleep", {argv0, "300"}); }

  private:
    std::vector<pid_t> pids_;
};

char kernel_state(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '\0' : line[close + 2];
}

bool wait_for_state(pid_t pid, char state) {
    return poll_until([&] { return kernel_state(pid) == state; });
}

TEST(MatchingProcs, DescribesCommandLineStateAndStartTime) {
    Procs procs;
    const std::string u = unique_keyword();
    const std::int64_t before = now_secs();
    const pid_t pid = procs.sleeper(u);
    const std::int64_t after = now_secs();
    ASSERT_TRUE(wait_for_state(pid, 'S'));

    const ProcMap m = matching_procs({u});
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

TEST(MatchingProcs, EveryKeywordMustAppearAnywhereInTheDescription) {
    Procs procs;
    const std::string u = unique_keyword();
    const pid_t pid = procs.sleeper(u);
    ASSERT_TRUE(wait_for_state(pid, 'S'));
    const ProcMap whole = matching_procs({u});
    ASSERT_EQ(whole.count(pid), 1u);
    const std::string desc = whole.at(pid);
    const std::string start = desc.substr(desc.rfind(' ') + 1);

    struct Case {
        std::vector<std::string> keywords;
        bool matches;
    };
    const Case cases[] = {
        {{u, "300"}, true},
        {{u, "Sleep"}, true},
        {{u, "lee"}, true},
        {{u, start}, true},
        {{u, start.substr(2, 4)}, true},
        {{u + " 300 Sleep " + start}, true},
        {{"300 Sle"}, true},
        {{u + " 30"}, true},
        {{desc}, true},
        {{u, ""}, true},
        {{u, "Zombie"}, false},
        {{u, "Stop"}, false},
        {{u, u + "x"}, false},
        {{u + " 300 Stop"}, false},
        {{u, "qv-node"}, false},
        {{u, "300 Sleep 1" + start}, false},
        // Case-sensitive.
        {{u, "sleep 300"}, false},
    };
    for (const auto& c : cases) {
        const ProcMap m = matching_procs(c.keywords);
        EXPECT_EQ(m.count(pid), c.matches ? 1u : 0u)
            << fmt::format("{}", fmt::join(c.keywords, "|")) << " vs " << desc;
        if (m.count(pid)) {
            EXPECT_EQ(m.at(pid), desc);
        }
    }
}

TEST(MatchingProcs, ZombieAndStoppedProcessesAreDescribedByTheirState) {
    Procs procs;
    const std::string u = unique_keyword();
    // Never reaped until the end of the test: a zombie with an empty command line.
    const pid_t zombie = procs.spawn("true", {u});
    const pid_t stopped = procs.sleeper(u);
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    ASSERT_TRUE(wait_for_state(zombie, 'Z'));
    ASSERT_TRUE(wait_for_state(stopped, 'T'));

    const ProcMap by_keyword = matching_procs({u});
    EXPECT_EQ(by_keyword.count(zombie), 0u) << procs_diag(by_keyword);
    ASSERT_EQ(by_keyword.count(stopped), 1u) << procs_diag(by_keyword);
    EXPECT_TRUE(by_keyword.at(stopped).starts_with(u + " 300 Stop ")) << by_keyword.at(stopped);

    const ProcMap zombies = matching_procs({"Zombie"});
    ASSERT_EQ(zombies.count(zombie), 1u) << procs_diag(zombies);
    EXPECT_TRUE(zombies.at(zombie).starts_with(" Zombie ")) << zombies.at(zombie);

    // No keyword: every process that is not excluded, this one included.
    const ProcMap all = matching_procs({});
    EXPECT_EQ(all.count(zombie), 1u);
    EXPECT_EQ(all.count(stopped), 1u);
    EXPECT_EQ(all.count(::getpid()), 1u);
    EXPECT_GT(all.size(), 3u);
}

TEST(MatchingProcs, StateIsReadAfterTheLastParenthesisOfTheCommandName) {
    // The kernel names a process after the file it executed; this name fakes a state field.
    const auto dir = std::filesystem::temp_directory_path() / unique_keyword();
    std::filesystem::create_directories(dir);
    const auto link = dir / "a) Z 7 (b";
    std::filesystem::create_symlink("/bin/sleep", link);
    {
        Procs procs;
        const std::string u = unique_keyword();
        const pid_t pid = procs.spawn(link.string(), {u, "300"});
        ASSERT_TRUE(wait_for_state(pid, 'S'));
        const ProcMap m = matching_procs({u});
        ASSERT_EQ(m.count(pid), 1u);
        EXPECT_TRUE(m.at(pid).starts_with(u + " 300 Sleep ")) << m.at(pid);
    }
    std::filesystem::remove_all(dir);
}

TEST(MatchingProcs, ToolCommandLinesAreExcluded) {
    const std::string u = unique_keyword();
    struct Case {
        std::string prefix;
        bool excluded;
    };
    const Case cases[] = {
        {"gdb --args ", true},
        {"gdbserver :7000 ", true},
        {"sudo ", true},
        {"vim ", true},
        {"vimdiff ", true},
        {"/bin/sh -c ", true},
        {"python3 scripts/dev.py cmake --build build --target ", true},
        {"python3 -m runner ctest -R ", true},
        {"watchexec -e cpp -- ", true},
        {"/usr/bin/clang-tidy -p build ", true},
        {"run-clang-tidy ", true},
        // Only at the start, with the space, with python, in this letter case.
        {"sudoedit ", false},
        {"/usr/bin/sudo ", false},
        {"run gdb ", false},
        {"GDB ", false},
        {"/bin/sh ", false},
        {"sh -c ", false},
        {"python3 ", false},
        {"python3 ctest", false},
        {"cmake --build build --target ", false},
        {"ctest -R ", false},
        {"nvim ", false},
        {"tmux new-session ", false},
    };
    Procs procs;
    std::vector<pid_t> pids;
    for (const auto& c : cases) pids.push_back(procs.sleeper(c.prefix + u));
    for (const pid_t pid : pids) ASSERT_TRUE(wait_for_state(pid, 'S'));

    const ProcMap m = matching_procs({u});
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(m.count(pids[i]), cases[i].excluded ? 0u : 1u) << cases[i].prefix;
    // Exclusion does not depend on the keyword.
    const ProcMap any = matching_procs({});
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(any.count(pids[i]), cases[i].excluded ? 0u : 1u) << cases[i].prefix;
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

TEST(ParseStatLine, FieldsAreCountedAfterTheLastParenthesis) {
    const std::string tail =
        " 1 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 {} 5566464 200 "
        "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
    struct Case {
        std::string line;
        std::optional<StatFields> want;
    };
    const Case cases[] = {
        {"42 (sleep) S" + fmt::format(fmt::runtime(tail), 12345), StatFields{'S', 12345}},
        {"42 (a) Z 7 (b) R" + fmt::format(fmt::runtime(tail), 9), StatFields{'R', 9}},
        {"42 (x y) I" + fmt::format(fmt::runtime(tail), 0), StatFields{'I', 0}},
        {"42 (sleep) S 1 1 1 0", std::nullopt},
        {"42 sleep S" + fmt::format(fmt::runtime(tail), 1), std::nullopt},
        {"42 (sleep) S" + fmt::format(fmt::runtime(tail), "x1"), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_stat_line(c.line);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
        if (!got) continue;
        EXPECT_EQ(got->state, c.want->state) << c.line;
        EXPECT_EQ(got->start_ticks, c.want->start_ticks) << c.line;
    }
}

class DuplicateChecks : public ::testing::Test {
  protected:
    std::string u = unique_keyword();
    Procs procs;

    // Starts sleepers and returns their descriptions as discovery reports them.
    ProcMap sleepers(const std::vector<std::string>& argv0s) {
        for (const auto& a : argv0s) {
            const pid_t pid = procs.sleeper(a);
            EXPECT_TRUE(wait_for_state(pid, 'S'));
        }
        return matching_procs({u});
    }
};

TEST_F(DuplicateChecks, SecondInstanceStopsTheProcessNamingBoth) {
    const ProcMap m = sleepers({u, "/opt/" + u + " run"});
    ASSERT_EQ(m.size(), 2u);
    const auto first = m.begin();
    const auto second = std::next(first);
    const std::string want = fmt::format(
        "more than one matching proc found for keywords matching_procs={{Pid({}): \"{}\", "
        "Pid({}): \"{}\"}} binary_name={}",
        first->first, first->second, second->first, second->second, u);
    EXPECT_EXIT(assert_single_proc(u, false), KilledBySignal(SIGABRT), HasSubstr(want));
    EXPECT_EXIT(assert_single_proc(u, true), KilledBySignal(SIGABRT), HasSubstr(want));
}

TEST_F(DuplicateChecks, MultiplexerNamingTheBinaryIsNotASecondInstance) {
    const ProcMap m = sleepers({u, "tmux new-session -d " + u});
    ASSERT_EQ(m.size(), 2u);
    assert_single_proc(u, true);
    EXPECT_EXIT(assert_single_proc(u, false), KilledBySignal(SIGABRT),
                HasSubstr("more than one matching proc found for keywords matching_procs={Pid("));
}

TEST_F(DuplicateChecks, NoneOrOneInstancePasses) {
    assert_single_proc(u, false);
    assert_no_matching_procs({u});
    assert_no_matching_procs({u, "Sleep"});
    sleepers({u});
    assert_single_proc(u, false);
    assert_single_proc(u, true);
    assert_no_matching_procs({u, "Zombie"});
}

TEST_F(DuplicateChecks, AnyMatchStopsTheProcessShowingEntriesThenKeywords) {
    const ProcMap m = sleepers({"/usr/local/bin/" + u + " --chain Local"});
    ASSERT_EQ(m.size(), 1u);
    const std::string want =
        fmt::format("matching procs found for keywords {{Pid({}): \"{}\"}} [\"{}\", \"Sleep\"]",
                    m.begin()->first, m.begin()->second, u);
    EXPECT_EXIT(assert_no_matching_procs({u, "Sleep"}), KilledBySignal(SIGABRT), HasSubstr(want));
}

}  // namespace
}  // namespace net_utils
