#include "shell.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dirs.hpp"
#include "fu.hpp"
#include "line_count.hpp"
#include "qv_test.hpp"

namespace fs = std::filesystem;
using base::Shell;
using testing::HasSubstr;
using testing::StartsWith;

using qv_test::sh_quote;
using qv_test::slurp;

namespace {

// The process's HOME has a space and a single quote in its name, so every path the shell runner
// puts into a command line has to be quoted to reach the shell intact.
[[maybe_unused]] testing::Environment* const test_home =
    qv_test::add_temp_home("qv shell it's XXXXXX");

std::string out_dir() {
    return base::pelt_dir() + "/tmp/shell_rs_out";
}

std::set<std::string> outputs() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out_dir(), ec)) out.insert(e.path().string());
    return out;
}

// Output files that appeared since `before`.
std::vector<std::string> new_outputs(const std::set<std::string>& before) {
    std::vector<std::string> added;
    for (const auto& p : outputs()) {
        if (!before.contains(p)) added.push_back(p);
    }
    return added;
}

std::string scratch(std::string_view name) {
    return qv_test::subdir(base::home_dir(), name);
}

std::size_t open_fds() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace

TEST(ShellArgs, EveryArgumentReachesTheCommandAsOneWord) {
    const std::vector<std::string> tricky{
        "plain",     "two words",   "it's",  "\"dq\"",  "$HOME",   "`id`",        "$(id)",
        "a*b?[c]",   "~",           "~root", "x;y&z|w", "<in>out", "back\\slash", "#hash",
        "tab\there", "line\nbreak", "!bang", "{a,b}",   "if",      "-n",          "é ü",
        "%s",        "a=b",         " lead", "trail ",  "'",       "''",
    };
    std::vector<std::string> args{"printf", "<%s>"};
    args.insert(args.end(), tricky.begin(), tricky.end());
    const auto out = Shell::from_args(args).output();
    ASSERT_TRUE(out.has_value()) << out.error().msg;
    std::string expected;
    for (const auto& a : tricky) expected += "<" + a + ">";
    EXPECT_EQ(*out, expected);
}

TEST(ShellArgs, QuotingAndBlankArguments) {
    struct Case {
        std::vector<std::string> args;
        std::string cmd;
    };
    const std::vector<Case> cases{
        {{"mv", "/a/b-1.2_x:y,z+@%", "c"}, "mv /a/b-1.2_x:y,z+@% c"},
        {{"echo", "a b"}, "echo 'a b'"},
        {{"echo", "it's"}, "echo 'it'\\''s'"},
        {{"echo", "", "x"}, "echo x"},
        {{"echo", " \t", "x", "\n"}, "echo x"},
        {{"X=1", "if", "~"}, "'X=1' 'if' '~'"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(Shell::from_args(c.args).cmd(), c.cmd);
    }
    // A first word that looks like an assignment is still the command's name.
    EXPECT_FALSE(Shell::from_args({"X=1"}).output().has_value());
    EXPECT_EQ(Shell::from_cmd("echo $((1+2)) | cat").cmd(), "echo $((1+2)) | cat");

    EXPECT_DEATH(Shell::from_args({"echo", std::string("a\0b", 3)}),
                 AllOf(HasSubstr("NUL"), HasSubstr("[arg: \"a\\x00b\"]")));
}

TEST(ShellOutput, CapturesTrimmedStdoutAndReportsFailures) {
    struct Case {
        std::string cmd;
        std::optional<std::string> out;  // none: an error
        std::vector<std::string> in_error;
    };
    const std::vector<Case> cases{
        {"echo hi", "hi", {}},
        {"printf '  spaced out \\n\\n'", "spaced out", {}},
        {"echo to-stderr >&2", "", {}},
        {"cat", "", {}},  // reads nothing: the shell's input is empty
        {"exit 3",
         std::nullopt,
         {"Shell::output() failed. cmd: \"exit 3\". output: \"", "exit status: 3"}},
        {"echo some out; echo some err >&2; exit 1",
         std::nullopt,
         {R"(stdout: "some out\n")", R"(stderr: "some err\n")", "exit status: 1"}},
        {"kill -KILL $$", std::nullopt, {"signal: 9 (SIGKILL)"}},
        {"printf 'caf\\351'", std::nullopt, {"is not text", "valid UTF-8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        const auto r = Shell::from_cmd(c.cmd).output();
        if (c.out) {
            ASSERT_TRUE(r.has_value()) << r.error().msg;
            EXPECT_EQ(*r, *c.out);
            continue;
        }
        ASSERT_FALSE(r.has_value()) << *r;
        EXPECT_THAT(r.error().msg,
                    StartsWith(c.cmd.starts_with("printf") ? "Shell::output() stdout of \""
                                                           : "Shell::output() failed. cmd: \""));
        for (const auto& part : c.in_error) EXPECT_THAT(r.error().msg, HasSubstr(part));
    }
}

TEST(ShellOutput, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Far more than a pipe holds, written to stderr first so that a reader that drains
    // stdout alone would wait forever.
    const auto r = Shell::from_cmd(
                       "head -c 1000000 /dev/zero | tr '\\0' e >&2; head -c 1000000 /dev/zero "
                       "| tr '\\0' o; echo; exit 0")
                       .output();
    ASSERT_TRUE(r.has_value()) << r.error().msg.substr(0, 200);
    EXPECT_EQ(*r, std::string(1000000, 'o'));
}

TEST(ShellWait, OutputFileKeptOnlyOnFailure) {
    struct Case {
        std::string cmd;
        bool ok;
        std::string kept;  // content of the kept output file
    };
    const std::vector<Case> cases{
        {"true", true, ""},
        {"echo quiet; echo also >&2", true, ""},
        {"false", false, ""},
        {"echo printed; echo complained >&2; exit 4", false, "printed\ncomplained\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        const auto before = outputs();
        Shell sh = Shell::from_cmd(c.cmd);
        EXPECT_EQ(sh.wait(), c.ok);
        const auto added = new_outputs(before);
        if (c.ok) {
            EXPECT_TRUE(added.empty());
            EXPECT_THAT(sh.cmd(), StartsWith("(" + c.cmd + ") > "));
            continue;
        }
        ASSERT_EQ(added.size(), 1u);
        EXPECT_EQ(slurp(added[0]), c.kept);
        const std::string q = sh_quote(added[0]);
        EXPECT_EQ(sh.cmd(), "(" + c.cmd + ") > " + q + " 2>&1 && rm " + q);
    }
}

TEST(ShellWait, RewrittenLineIsRunAgainUnchanged) {
    const std::string d = scratch("again");
    const std::string marker = d + "/runs";
    Shell sh = Shell::from_cmd("echo run >> " + sh_quote(marker) + "; false");
    const auto before = outputs();
    EXPECT_FALSE(sh.wait());
    const std::string first = sh.cmd();
    EXPECT_FALSE(sh.wait());
    EXPECT_EQ(sh.cmd(), first);
    EXPECT_EQ(slurp(marker), "run\nrun\n");
    // Both runs wrote the one output file of the first.
    EXPECT_EQ(new_outputs(before).size(), 1u);
}

TEST(ShellWait, LinesWithTheirOwnRedirectionRunUnchanged) {
    const std::string d = scratch("own redirect");
    const std::string log = d + "/log";
    const std::string cmd = "(echo mine; exit 2) > " + sh_quote(log) + " 2>&1";
    const auto before = outputs();
    Shell sh = Shell::from_cmd(cmd);
    EXPECT_FALSE(sh.wait());
    EXPECT_EQ(sh.cmd(), cmd);
    EXPECT_EQ(slurp(log), "mine\n");
    EXPECT_TRUE(new_outputs(before).empty());

    for (const std::string bad : {"(true", "true)", "(echo a) && (echo b)"}) {
        SCOPED_TRACE(bad);
        Shell s = Shell::from_cmd(bad);
        EXPECT_DEATH(s.wait(), HasSubstr("\n" + bad + "\n"));
    }
}

TEST(ShellWait, CheckStopsOnFailure) {
    Shell::from_cmd("true").wait_check();
    EXPECT_DEATH(Shell::from_cmd("exit 7").wait_check(),
                 AllOf(HasSubstr("-> Err\n[err: Shell::wait_result failed, cmd: (exit 7) > "),
                       HasSubstr(" 2>&1 && rm ")));
}

TEST(ShellWait, RetriesAfterEachSleep) {
    const std::string d = scratch("retry");
    struct Case {
        std::string what;
        std::optional<std::vector<double>> sleeps;
        int succeed_on;  // 0: never
        int runs;
        std::string list;  // in the error, when it fails
    };
    const std::vector<Case> cases{
        {"default list, always failing", std::nullopt, 0, 4, "[0.001, 0.05, 1.0]"},
        {"empty list", std::vector<double>{}, 0, 1, "[]"},
        {"third try succeeds", std::vector<double>{0.0, 0.001, 0.001}, 3, 3, ""},
        {"first try succeeds", std::nullopt, 1, 1, ""},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string counter = sh_quote(d + "/count" + std::to_string(i++));
        // Appends one line per run; succeeds once the file has `succeed_on` lines.
        Shell sh = Shell::from_cmd(
            fmt::format("echo x >> {0}; [ $(wc -l < {0}) -eq {1} ]", counter, c.succeed_on));
        const auto r = sh.wait_retry_allow_fail("counting", c.sleeps);
        EXPECT_EQ(slurp(d + "/count" + std::to_string(i - 1)).size(),
                  static_cast<std::size_t>(2 * c.runs));
        if (c.succeed_on != 0) {
            EXPECT_TRUE(r.has_value());
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().msg, "sleep_retry retried counting for sleep times " + c.list +
                                     " last err Shell::wait_result failed, cmd: " + sh.cmd());
    }

    Shell ok = Shell::from_cmd("true");
    ok.wait_retry();
    EXPECT_DEATH(Shell::from_cmd("false").wait_retry(std::vector<double>{}),
                 HasSubstr("[err: sleep_retry retried shell::wait_retry_allow_fail for sleep "
                           "times [] last err Shell::wait_result failed, cmd: (false) > "));
}

TEST(ShellHome, SpaceAndQuoteInTheHomeDirectory) {
    const std::string& home = base::home_dir();
    ASSERT_NE(home.find(' '), std::string::npos);
    ASSERT_NE(home.find('\''), std::string::npos);

    const std::string t = base::fu::tmp("sub dir/f");
    EXPECT_EQ(t, base::pelt_dir() + "/tmp/sub dir/f");
    EXPECT_TRUE(fs::is_directory(base::pelt_dir() + "/tmp/sub dir"));

    const auto before = outputs();
    Shell ok = Shell::from_cmd("echo fine");
    EXPECT_TRUE(ok.wait());
    EXPECT_TRUE(new_outputs(before).empty());
    Shell bad = Shell::from_cmd("echo kept; false");
    EXPECT_FALSE(bad.wait());
    const auto added = new_outputs(before);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(slurp(added[0]), "kept\n");

    const std::string d = scratch("it's here");
    base::fu::write_bytes_to_file("moved", d + "/a b");
    base::fu::mv(d + "/a b", d + "/c'd");
    EXPECT_EQ(slurp(d + "/c'd"), "moved");
    EXPECT_FALSE(fs::exists(d + "/a b"));
}

TEST(ShellResources, NoDescriptorLeaksAndConcurrentRuns) {
    const std::size_t before = open_fds();
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(Shell::from_cmd("echo out; echo err >&2").output().has_value());
        ASSERT_FALSE(Shell::from_cmd("exit 1").output().has_value());
        Shell sh = Shell::from_cmd("true");
        ASSERT_TRUE(sh.wait());
    }
    EXPECT_EQ(open_fds(), before);

    // The shell sees its three standard streams only, even while this process holds a
    // descriptor without close-on-exec (as the runtime's sockets are opened).
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    const auto listed = Shell::from_cmd("ls /proc/$$/fd").output();
    ::close(leaky);
    ASSERT_TRUE(listed.has_value()) << listed.error().msg;
    std::set<int> seen;
    std::istringstream words(*listed);
    for (int fd = 0; words >> fd;) seen.insert(fd);
    EXPECT_EQ(seen, (std::set<int>{0, 1, 2}));

    // Waits from several threads at once each get their own output file.
    const auto outs_before = outputs();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([] {
            for (int k = 0; k < 5; ++k) {
                Shell sh = Shell::from_cmd("exit 1");
                EXPECT_FALSE(sh.wait());
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(new_outputs(outs_before).size(), 20u);
}
