/*
 * Tests the console reporter. console_line builds the exact text from a time, level, executable
 * name, message and named values. warn writes such a line with the current time to standard output
 * and aborts when the line cannot be written. A journal priority prefix appears only when
 * JOURNAL_STREAM names standard output's device and inode. Output is caught by pointing standard
 * output at temporary files, and cases that end the process or need a fresh one run as death
 * tests.
 */
#include "lu.hpp"
#include "qv_test.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using base::Time;
using base::lu::Level;
using testing::HasSubstr;
using testing::KilledBySignal;

namespace {

constexpr std::int64_t jan_9_2025 = 1736404316;  // 2025-01-09 06:31:56 UTC

// Nanoseconds are cut to milliseconds: 123456789 gives .123, 999999999 gives .999 without moving
// to the next second, 0 gives .000 and 5000000 gives .005. Named values follow " @@ " joined by "
// @ ", an empty executable name leaves two spaces, and each line ends with a blank line.
TEST(ConsoleLine, ExactLayout) {
    struct Case {
        const char* name;
        Time now;
        Level level;
        const char* exe;
        std::vector<std::string> named;
        const char* line;
    };
    const Case cases[] = {
        {"no named values",
         Time::from_parts(jan_9_2025, 123456789),
         Level::Warn,
         "qv-visor",
         {},
         "2025-01-09T06:31:56.123Z WARN >>> qv-visor @@ starting visor\n\n"},
        {"milliseconds are cut, not rounded",
         Time::from_parts(jan_9_2025, 999999999),
         Level::Error,
         "qv-visor",
         {},
         "2025-01-09T06:31:56.999Z ERROR >>> qv-visor @@ starting visor\n\n"},
        {"a whole second still shows three decimals",
         Time::from_parts(jan_9_2025, 0),
         Level::Warn,
         "qv-visor",
         {"[height: 7]"},
         "2025-01-09T06:31:56.000Z WARN >>> qv-visor @@ starting visor @@ [height: 7]\n\n"},
        {"named values joined",
         Time::from_parts(jan_9_2025, 5000000),
         Level::Warn,
         "qv-visor",
         {"[a: 1]", "[b: \"x\"]"},
         "2025-01-09T06:31:56.005Z WARN >>> qv-visor @@ starting visor @@ [a: 1] @ [b: \"x\"]\n\n"},
        {"unknown executable name",
         Time(),
         Level::Warn,
         "",
         {},
         "1970-01-01T00:00:00.000Z WARN >>>  @@ starting visor\n\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base::lu::console_line(c.now, c.level, c.exe, "starting visor", c.named), c.line)
            << c.name;
    }
}

TEST(ConsoleLine, ExecutableNameIsTheFileNameOfTheRunningProgram) {
    // The name is the last component of the /proc/self/exe link, which for this test program is
    // lu_test.
    EXPECT_EQ(base::lu::exe_name(), fs::read_symlink("/proc/self/exe").filename().string());
    EXPECT_EQ(base::lu::exe_name(), "lu_test");
}

// Standard output pointed at a file for the length of one call.
std::string stdout_of(const std::function<void()>& write) {
    // The directory exists only for the call, so the captured text is read before it goes.
    const qv_test::TempDir dir("lu_test.XXXXXX");
    return qv_test::stdout_of(dir / "stdout", write);
}

TEST(Console, WritesOneLineWithTheCurrentTimeToStandardOutput) {
    Time before, after;
    const std::string text = stdout_of([&] {
        before = Time::now();
        base::lu::warn("child status changed", {base::named("pid", 42)});
        after = Time::now();
    });
    const std::string layout =
        R"(([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3})Z WARN >>> lu_test @@ )"
        "child status changed @@ \\[pid: 42\\]\n\n";
    std::vector<std::string> m;
    ASSERT_TRUE(qv_test::full_match(text, layout, &m)) << text;
    // The stamp lies between the clock readings around the call (cut to milliseconds).
    const auto stamp = Time::parse_iso(m[1]);
    ASSERT_TRUE(stamp.has_value());
    // The stamp is cut to milliseconds, so the earlier reading is cut the same way: a before of
    // .123987654 becomes .123000000, which a stamp of .123 still does not precede.
    EXPECT_LE(Time::from_parts(before.unix_secs(), before.nanos() / 1000000 * 1000000), *stamp);
    EXPECT_LE(*stamp, after);
}

TEST(Console, ALineThatCannotBeWrittenIsAFatalStop) {
    struct Case {
        const char* name;
        std::function<int()> make_stdout;
    };
    const Case cases[] = {
        {"full device", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }},
        {"pipe without a reader",
         [] {
             int fds[2];
             if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
             ::close(fds[0]);
             return fds[1];
         }},
        {"closed descriptor", [] { return -2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto write_line = [&] {
            // The program ignores SIGPIPE, so that a reader going away is an error to report.
            std::signal(SIGPIPE, SIG_IGN);
            const int fd = c.make_stdout();
            if (fd == -2) {
                ::close(STDOUT_FILENO);
            } else {
                ::dup2(fd, STDOUT_FILENO);
            }
            base::lu::warn("starting visor");
        };
        EXPECT_EXIT(write_line(), KilledBySignal(SIGABRT), HasSubstr("failed printing to stdout"));
    }
}

// Under the journal (JOURNAL_STREAM names standard output) every line of a report starts with
// its priority; anywhere else the text is the console line exactly. Each case runs in a freshly
// started process (the "threadsafe" death test style re-executes the test program), since the
// check is made once per process.
TEST(Console, PriorityPrefixOnlyWhenStandardOutputIsTheJournal) {
    // A freshly executed process is needed because the journal check is made once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        const char* journal;  // "stdout", "other" or unset
        const char* warn_prefix;
        const char* error_prefix;
    };
    const Case cases[] = {
        {"the journal's stream", "stdout", "<4>", "<3>"},
        {"another file's stream", "other", "", ""},
        {"no journal", nullptr, "", ""},
    };
    // The re-executed test program runs this body again, so the file each case writes is named
    // by the test process's pid (the parent's, from inside the case).
    const auto out_of = [](pid_t test_pid, const char* name) {
        return fs::path(testing::TempDir()) / fmt::format("lu_journal.{}.{}", test_pid, name);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto write_lines = [&] {
            // From inside the case, getppid names the test process, so the file matches the one
            // the parent reads by getpid below.
            const fs::path out = out_of(::getppid(), c.name);
            const fs::path other = out_of(::getppid(), "other");
            qv_test::put(other, "");
            qv_test::FdCapture capture(STDOUT_FILENO, out);
            // st is filled from the captured standard output or from the unrelated "other" file,
            // and JOURNAL_STREAM is set to its device and inode as "dev:ino".
            struct stat st {};
            if (c.journal != nullptr) {
                if (std::string_view(c.journal) == "stdout") {
                    ::fstat(STDOUT_FILENO, &st);
                } else {
                    ::stat(other.c_str(), &st);
                }
                ::setenv("JOURNAL_STREAM", fmt::format("{}:{}", st.st_dev, st.st_ino).c_str(), 1);
            } else {
                ::unsetenv("JOURNAL_STREAM");
            }
            base::lu::warn("starting visor", {"[a: 1]"});
            base::lu::console(Level::Error, "Alerting if slack configured: x ");
            // _Exit skips the rest of the test body and any exit handlers and gives the exit code
            // 0 the death test expects.
            std::_Exit(0);
        };
        EXPECT_EXIT(write_lines(), testing::ExitedWithCode(0), "");
        const fs::path out = out_of(::getpid(), c.name);
        const std::string text = qv_test::slurp(out);
        fs::remove(out);
        fs::remove(out_of(::getpid(), "other"));
        // Both lines of each report, the text and the blank line after it, carry the prefix: <4>
        // for a warning, <3> for an error, and nothing when standard output is not the journal's
        // stream.
        const std::regex line(
            fmt::format("{0}[0-9T:.-]+Z WARN >>> [^ ]* @@ starting visor @@ \\[a: 1\\]\n{0}\n"
                        "{1}[0-9T:.-]+Z ERROR >>> [^ ]* @@ Alerting if slack configured: x \n{1}\n",
                        c.warn_prefix, c.error_prefix));
        EXPECT_TRUE(std::regex_match(text, line)) << text;
    }
}

}  // namespace
