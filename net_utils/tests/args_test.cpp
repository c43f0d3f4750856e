#include "args.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "failure.hpp"
#include "qv_test.hpp"

namespace fs = std::filesystem;
using net_utils::NodeRunFlags;
using net_utils::ReplicaCmdsStyle;
using net_utils::RunNonValidator;
using net_utils::RunValidator;
using net_utils::VisorArgs;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

const std::string top_line = std::string("zentrovault-visor ") + base::build_string() + "\n";

// ---------------------------------------------------------------------------------------------
// The pure parse.

struct ParseCase {
    const char* name;
    std::vector<std::string> args;  // after the program name
    std::optional<VisorArgs> parsed;
};

TEST(ParseArgs, BuildsTheRecord) {
    const NodeRunFlags plain{};
    const ParseCase cases[] = {
        {"validator without options", {"run-validator"}, VisorArgs{false, RunValidator{plain}}},
        {"non-validator without options",
         {"run-non-validator"},
         VisorArgs{false, RunNonValidator{plain}}},
        {"skip download before the subcommand, one flag and a style",
         {"--skip-download", "run-non-validator", "--write-order-statuses", "--replica-cmds-style",
          "recent-actions"},
         VisorArgs{true, RunNonValidator{{false, true, false, ReplicaCmdsStyle::RecentActions}}}},
        {"every flag, style written with =",
         {"run-validator", "--serve-eth-rpc", "--write-trades", "--write-order-statuses",
          "--replica-cmds-style=actions-and-responses"},
         VisorArgs{false, RunValidator{{true, true, true, ReplicaCmdsStyle::ActionsAndResponses}}}},
        {"style actions given explicitly",
         {"run-validator", "--replica-cmds-style", "actions", "--write-trades"},
         VisorArgs{false, RunValidator{{true, false, false, ReplicaCmdsStyle::Actions}}}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{"qv-visor"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto outcome = net_utils::parse_args(argv);
        ASSERT_TRUE(std::holds_alternative<VisorArgs>(outcome.result)) << outcome.err;
        EXPECT_EQ(std::get<VisorArgs>(outcome.result), *c.parsed);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "");
    }
}

TEST(ParseArgs, StyleTextsReadBothWays) {
    for (const auto style : {ReplicaCmdsStyle::Actions, ReplicaCmdsStyle::ActionsAndResponses,
                             ReplicaCmdsStyle::RecentActions}) {
        const std::string text(net_utils::to_text(style));
        const auto outcome =
            net_utils::parse_args({"qv-visor", "run-validator", "--replica-cmds-style", text});
        ASSERT_TRUE(std::holds_alternative<VisorArgs>(outcome.result)) << text;
        EXPECT_EQ(
            net_utils::flags_of(std::get<VisorArgs>(outcome.result).command).replica_cmds_style,
            style);
    }
    EXPECT_EQ(net_utils::to_text(ReplicaCmdsStyle::ActionsAndResponses), "actions-and-responses");
    EXPECT_EQ(net_utils::to_text(ReplicaCmdsStyle::RecentActions), "recent-actions");
}

struct EndCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::function<void(const std::string& out, const std::string& err)> check;
};

std::vector<EndCase> ending_cases() {
    const auto help_on = [](bool out_stream) {
        return [out_stream](const std::string& out, const std::string& err) {
            const std::string& help = out_stream ? out : err;
            EXPECT_THAT(help, StartsWith(top_line + "Zentrovault visor\n"));
            EXPECT_THAT(help, HasSubstr("--skip-download"));
            EXPECT_THAT(help, HasSubstr("run-non-validator"));
            EXPECT_THAT(help, HasSubstr("run-validator"));
            EXPECT_EQ(out_stream ? err : out, "");
        };
    };
    const auto error_with = [](const std::string& text) {
        return [text](const std::string& out, const std::string& err) {
            EXPECT_THAT(err, HasSubstr(text));
            EXPECT_THAT(err, HasSubstr("Usage: qv-visor"));
            EXPECT_EQ(out, "");
        };
    };
    const auto sub_help = [](const std::string& out, const std::string& err) {
        EXPECT_THAT(out, HasSubstr("Usage: qv-visor run-validator"));
        for (const char* option : {"--write-trades", "--write-order-statuses", "--serve-eth-rpc",
                                   "--replica-cmds-style"})
            EXPECT_THAT(out, HasSubstr(option));
        EXPECT_EQ(err, "");
    };
    const auto printed = [](const std::string& text) {
        return [text](const std::string& out, const std::string& err) {
            EXPECT_EQ(out, text);
            EXPECT_EQ(err, "");
        };
    };
    return {
        {"--help", {"--help"}, 0, help_on(true)},
        {"-h", {"-h"}, 0, help_on(true)},
        {"help", {"help"}, 0, help_on(true)},
        {"help after skip download", {"--skip-download", "--help"}, 0, help_on(true)},
        {"help of a subcommand", {"help", "run-validator"}, 0, sub_help},
        {"--help of a subcommand", {"run-validator", "--help"}, 0, sub_help},
        {"--version", {"--version"}, 0, printed(top_line)},
        {"-V", {"-V"}, 0, printed(top_line)},
        {"subcommand version", {"run-validator", "--version"}, 0, printed("run-validator 0.1.0\n")},
        {"no arguments", {}, 1, help_on(false)},
        {"skip download alone", {"--skip-download"}, 1, help_on(false)},
        {"skip download after the subcommand",
         {"run-non-validator", "--skip-download"},
         1,
         error_with("--skip-download")},
        {"style with a capital",
         {"run-validator", "--replica-cmds-style", "Actions"},
         1,
         error_with("Matching variant not found")},
        {"style in capitals",
         {"run-validator", "--replica-cmds-style", "RECENT-ACTIONS"},
         1,
         error_with("Matching variant not found")},
        {"style with underscores",
         {"run-validator", "--replica-cmds-style=recent_actions"},
         1,
         error_with("Matching variant not found")},
        {"style without a value",
         {"run-validator", "--replica-cmds-style"},
         1,
         error_with("--replica-cmds-style")},
        {"unknown option", {"run-validator", "--bogus"}, 1, error_with("--bogus")},
        {"unknown top-level option", {"--bogus", "run-validator"}, 1, error_with("--bogus")},
        {"unknown subcommand", {"run-client"}, 1, error_with("run-client")},
        {"help of an unknown subcommand",
         {"help", "run-client"},
         1,
         [](const std::string& out, const std::string& err) {
             EXPECT_THAT(err, HasSubstr("run-client"));
             EXPECT_THAT(err, HasSubstr("Usage: qv-visor [OPTIONS] [SUBCOMMAND]"));
             EXPECT_EQ(out, "");
         }},
        {"stray positional", {"run-validator", "extra"}, 1, error_with("extra")},
        {"two subcommands",
         {"run-validator", "run-non-validator"},
         1,
         error_with("run-non-validator")},
        {"flag given a value",
         {"run-validator", "--write-trades=false"},
         1,
         error_with("write-trades")},
        {"short form of a long flag", {"run-validator", "-w"}, 1, error_with("-w")},
    };
}

TEST(ParseArgs, HelpVersionAndErrorsEndTheProcess) {
    for (const EndCase& c : ending_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{"/opt/bin/qv-visor"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto outcome = net_utils::parse_args(argv);
        ASSERT_TRUE(std::holds_alternative<int>(outcome.result));
        EXPECT_EQ(std::get<int>(outcome.result), c.status);
        c.check(outcome.out, outcome.err);
    }
}

// ---------------------------------------------------------------------------------------------
// The built program, run in a sandbox of its own.

struct Outcome {
    int wait_status = 0;
    std::string out, err;
};

struct Spawn {
    std::vector<std::string> args;  // after the program
    std::string cwd;
    std::map<std::string, std::string> env;
    int stdout_fd = -1;                                // -1: captured through a pipe
    std::optional<rlim_t> stack_limit = std::nullopt;  // soft limit of the stack size, in bytes
    std::string program = QV_BUILD_DIR "/src/qv-visor";
};

// Runs a program to its end (or kills it after a minute), collecting both output streams.
Outcome run_program(const Spawn& s) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> argv_s{s.program};
    argv_s.insert(argv_s.end(), s.args.begin(), s.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> env_map{{"PATH", "/usr/bin:/bin"}};
    for (const auto& [k, v] : s.env) env_map[k] = v;
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env_map) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        ::dup2(s.stdout_fd >= 0 ? s.stdout_fd : out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        if (s.stack_limit) {
            rlimit lim{};
            ::getrlimit(RLIMIT_STACK, &lim);
            lim.rlim_cur = *s.stack_limit;
            if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < lim.rlim_cur)
                lim.rlim_cur = lim.rlim_max;
            ::setrlimit(RLIMIT_STACK, &lim);
        }
        if (!s.cwd.empty() && ::chdir(s.cwd.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    EXPECT_GT(pid, 0);
    ::close(out[1]);
    ::close(err[1]);

    Outcome r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_streams = 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    bool killed = false;
    while (open_streams > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        const int n = ::poll(fds, 2, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    for (const auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    while (::waitpid(pid, &r.wait_status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_FALSE(killed) << "the program did not end within a minute";
    return r;
}

class ProgramTest : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(home_);
        ASSERT_TRUE(fs::exists(QV_BUILD_DIR "/src/qv-visor"));
    }
    Spawn spawn(std::vector<std::string> args) const {
        return Spawn{.args = std::move(args), .cwd = dir_, .env = {{"HOME", home_}}};
    }

    const qv_test::TempDir tmp_{"args_test.XXXXXX"};
    const std::string dir_ = tmp_.path();
    const std::string home_ = dir_ + "/home";
};

TEST_F(ProgramTest, CommandLineEndsBeforeAnythingStarts) {
    for (const EndCase& c : ending_cases()) {
        SCOPED_TRACE(c.name);
        const Outcome r = run_program(spawn(c.args));
        ASSERT_TRUE(WIFEXITED(r.wait_status)) << r.err;
        EXPECT_EQ(WEXITSTATUS(r.wait_status), c.status);
        c.check(r.out, r.err);
        // Nothing of the visor ran: no files under its home or working directory.
        EXPECT_TRUE(fs::is_empty(home_));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    }
}

TEST_F(ProgramTest, VersionCarriesTheBuildString) {
    const Outcome r = run_program(spawn({"-V"}));
    const std::string form =
        "zentrovault-visor [0-9a-f]{40}[|][0-9]{4}-[0-9]{2}-[0-9]{2} "
        "[0-9]{2}:[0-9]{2}:[0-9]{2} [+]0000[|]uncommitted=(true|false)\n";
    EXPECT_TRUE(qv_test::full_match(r.out, form)) << r.out;
}

TEST_F(ProgramTest, AConsoleLineThatCannotBeWrittenStopsTheVisor) {
    struct Case {
        const char* name;
        std::function<int()> open_stdout;
    };
    const Case cases[] = {
        {"pipe without a reader",
         [] {
             int fds[2];
             if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
             ::close(fds[0]);
             return fds[1];
         }},
        {"full device", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Spawn s = spawn({"run-validator"});
        s.stdout_fd = c.open_stdout();
        ASSERT_GE(s.stdout_fd, 0);
        const Outcome r = run_program(s);
        ::close(s.stdout_fd);
        ASSERT_TRUE(WIFSIGNALED(r.wait_status)) << r.err;
        EXPECT_EQ(WTERMSIG(r.wait_status), SIGABRT);
        EXPECT_THAT(r.err, HasSubstr("failed printing to stdout"));
    }
}

TEST_F(ProgramTest, ARuntimeThatCannotBeBuiltIsAFatalStop) {
#if defined(__SANITIZE_THREAD__)
    // Such a stack limit moves every mapping below where ThreadSanitizer keeps the program's
    // memory, and it stops the program before main with "unexpected memory mapping".
    GTEST_SKIP() << "a terabyte stack limit cannot run under ThreadSanitizer";
#endif
    // With a terabyte as the default stack of every new thread, no worker thread can start.
    Spawn s = spawn({"--version"});
    s.stack_limit = rlim_t{1} << 40;
    const Outcome r = run_program(s);
    ASSERT_TRUE(WIFSIGNALED(r.wait_status)) << r.out << r.err;
    EXPECT_EQ(WTERMSIG(r.wait_status), SIGABRT);
    EXPECT_THAT(r.err, HasSubstr("Failed building the Runtime: "));
    EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------------------------------------------
// The build string, as the build writes it.

class BuildInfoTest : public ProgramTest {
  protected:
    // The build string the build step writes for a source tree.
    std::string build_string_of(const std::string& src, const std::string& out) {
        Spawn s{{"-DSRC_DIR=" + src, "-DOUT=" + out, "-P",
                 qv_test::build_cache_value("CMAKE_HOME_DIRECTORY") + "/cmake/build_info.cmake"},
                dir_,
                {{"HOME", home_}}};
        s.program = qv_test::build_cache_value("CMAKE_COMMAND");
        const Outcome r = run_program(s);
        EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.err;
        const std::string text = qv_test::slurp(out);
        const auto begin = text.find("return \"");
        if (begin == std::string::npos) return "no build string in: " + text;
        return text.substr(begin + 8, text.find('"', begin + 8) - begin - 8);
    }

    void git(const std::vector<std::string>& args, const std::string& cwd) {
        Spawn s{.args = args,
                .cwd = cwd,
                .env = {{"HOME", home_},
                        {"GIT_AUTHOR_NAME", "t"},
                        {"GIT_AUTHOR_EMAIL", "t@example.com"},
                        {"GIT_COMMITTER_NAME", "t"},
                        {"GIT_COMMITTER_EMAIL", "t@example.com"},
                        {"GIT_AUTHOR_DATE", "2025-01-09T08:31:56+0200"},
                        {"GIT_COMMITTER_DATE", "2025-01-09T08:31:56+0200"}}};
        s.program = "/usr/bin/git";
        const Outcome r = run_program(s);
        ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.err;
    }
};

TEST_F(BuildInfoTest, OutsideACheckoutThePlaceholderIsWritten) {
    const std::string placeholder =
        "0000000000000000000000000000000000000000|1970-01-01 00:00:00 +0000|uncommitted=true";
    fs::create_directory(dir_ + "/src");
    EXPECT_EQ(build_string_of(dir_ + "/src", dir_ + "/a.cpp"), placeholder);

    // A tree unpacked inside another checkout is no checkout of its own.
    const std::string repo = dir_ + "/repo";
    fs::create_directories(repo + "/unpacked");
    git({"init", "-q"}, repo);
    std::ofstream(repo + "/f") << "a";
    git({"add", "f"}, repo);
    git({"commit", "-q", "-m", "x"}, repo);
    EXPECT_EQ(build_string_of(repo + "/unpacked", dir_ + "/b.cpp"), placeholder);
}

TEST_F(BuildInfoTest, ACheckoutGivesRevisionCommitTimeAndState) {
    const std::string repo = dir_ + "/repo";
    fs::create_directory(repo);
    git({"init", "-q"}, repo);
    std::ofstream(repo + "/f") << "a";
    git({"add", "f"}, repo);
    git({"commit", "-q", "-m", "x"}, repo);
    const std::string rev = [&] {
        Spawn s{.args = {"rev-parse", "HEAD"}, .cwd = repo, .env = {{"HOME", home_}}};
        s.program = "/usr/bin/git";
        return std::string(base::trim(run_program(s).out));
    }();
    ASSERT_EQ(rev.size(), 40u);

    const std::string out = dir_ + "/build_info.cpp";
    EXPECT_EQ(build_string_of(repo, out), rev + "|2025-01-09 06:31:56 +0000|uncommitted=false");

    // An unchanged string leaves the file alone, so nothing is rebuilt.
    const auto written = fs::last_write_time(out);
    fs::last_write_time(out, written - std::chrono::hours(1));
    const auto aged = fs::last_write_time(out);
    build_string_of(repo, out);
    EXPECT_EQ(fs::last_write_time(out), aged);

    std::ofstream(repo + "/f") << "b";
    EXPECT_EQ(build_string_of(repo, out), rev + "|2025-01-09 06:31:56 +0000|uncommitted=true");
}

}  // namespace
