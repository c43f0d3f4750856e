/*
 * Pins the exact text each fatal check writes to standard error, and that it then dies by SIGABRT.
 * The checks are expect_b, expect_r, throw_msg and fatal_plain. A full report has a "stopped at"
 * header with file, line and column, the binary command line, the working directory, the site
 * again, the check's message behind the short command written twice, a backtrace section and an
 * abort note. The probes in base::probe fail at recorded lines, so the test can rebuild each
 * report and compare it byte for byte. Other tests cover journal output, a vanished working
 * directory, checks that pass, the value expect_r hands back, the command identity texts, and the
 * parsers for item names and function signatures.
 */
#include "failure.hpp"
#include "qv_test.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using testing::Eq;
using testing::HasSubstr;
using testing::KilledBySignal;

// Checks that fail from inside the library's own namespace, so that their site names read the
// way the system's own failures do. The line of each check is recorded beside it.
namespace base::probe {

// Gives the checks a call whose source text appears word for word in the report, such as "three()
// == 4".
int three() {
    return 3;
}

// __LINE__ + 2 is the check's line: this line, then the function header, then the call. Each
// constant below adds one for every statement that sits before its check.
constexpr unsigned bool_bare_line = __LINE__ + 2;
void bool_bare() {
    expect_b(three() == 4);
}

constexpr unsigned bool_one_line = __LINE__ + 3;
void bool_one() {
    // The space and the quotes show that context values are printed with escapes, as [fln: "/tmp/a
    // \"b\".json"].
    const std::string fln = "/tmp/a \"b\".json";
    expect_b(fln.empty(), fln);
}

constexpr unsigned bool_two_line = __LINE__ + 4;
void bool_two() {
    const std::string fln = "a.json";
    const int count = 7;
    // For expect_b, each context item gets its own bracketed line after the message.
    expect_b(count < 2, fln, count);
}

Result<int> refuse() {
    // The tab reaches the report raw, after "[err: ", without escaping.
    return err("no\tway");
}

constexpr unsigned err_bare_line = __LINE__ + 2;
void err_bare() {
    // A failed expect_r prints "-> Err" and then the error's text.
    expect_r(refuse());
}

constexpr unsigned err_one_line = __LINE__ + 3;
void err_one() {
    const std::string dirname = "/x";
    expect_r(refuse(), dirname);
}

constexpr unsigned msg_bare_line = __LINE__ + 2;
void msg_bare() {
    // With no context items, the message is printed as given.
    throw_msg("gave up");
}

constexpr unsigned msg_two_line = __LINE__ + 4;
void msg_two() {
    const std::string cmd = "pkill x";
    const int status = 2;
    // For throw_msg, context items stay on the message's line after " @@ ", separated by " @ ".
    throw_msg("Shell::wait [" + cmd + "] status", cmd, status);
}

// A context value whose diagnostic form is 10001 characters (quotes included) of two bytes each.
constexpr unsigned msg_long_line = __LINE__ + 4;
// Two quotes plus 9999 "é" make 10001 characters. The report keeps the first 10000 (the opening
// quote and every "é") and adds "[...]", so the closing quote is lost.
void msg_long() {
    std::string big;
    for (int i = 0; i < 9999; ++i) big += "é";
    throw_msg("long", big);
}

// Items written as macros are named by their source text, not by what they expand to.
constexpr unsigned msg_macro_line = __LINE__ + 3;
void msg_macro() {
    // errno is set first so that the report shows its value, 2, beside the name "errno".
    errno = ENOENT;
    throw_msg("open failed", errno, INT_MAX);
}

constexpr unsigned plain_line = __LINE__ + 2;
void plain() {
    // fatal_plain gets its own test, because its report has only the header, its text and the
    // abort note.
    fatal_plain("visor restart file error");
}

namespace {
constexpr unsigned in_anonymous_line = __LINE__ + 2;
// Sits in an anonymous namespace, so the report must show "base::probe::in_anonymous" without
// "{anonymous}".
void in_anonymous() {
    expect_b(three() == 0);
}
}  // namespace
// Gives the test a function with external linkage that reaches the anonymous one.
void call_in_anonymous() {
    in_anonymous();
}

}  // namespace base::probe

namespace {

// Each case runs in a fresh temporary working directory, which the failure text names.
class FailureTest : public testing::Test {
  protected:
    // Saves the old directory before entering the temporary one, so that TearDown can return to
    // it.
    void SetUp() override {
        old_cwd_ = fs::current_path();
        fs::current_path(dir_);
    }
    // Back before the directory goes with the members.
    void TearDown() override { fs::current_path(old_cwd_); }

    // Everything a checked failure writes to standard error, for a check at `line`, column 5.
    std::string report(unsigned line, const std::string& check_message) const {
        // Column 5 comes from the probes, whose checks are indented four spaces.
        const std::string site = "base/tests/failure_test.cpp:" + std::to_string(line);
        return "thread 'main' stopped at " + site + ":5:\n" +
               "Throwing from binary cmd: " + base::binary_cmd() + "\npwd: Ok(\"" + dir_ + "\")\n" +
               site + " column 5\norig_err_msg:\n" + check_message +
               "\nbacktrace:\n\nnote: fatal stop; the process aborts now (SIGABRT)\n";
    }

    // tmp_ is declared before dir_, so it is built first and dir_ can copy its path.
    const qv_test::TempDir tmp_{"failure_test.XXXXXX"};
    const std::string dir_ = tmp_.path();
    fs::path old_cwd_;
};

TEST_F(FailureTest, EveryKindWritesItsExactTextAndAborts) {
    // Every check message is preceded by the short command and " @@ ", twice.
    const std::string twice = base::short_cmd() + " @@ " + base::short_cmd() + " @@ ";
    const std::string file = "base/tests/failure_test.cpp";
    // The expected cut of the long value: the opening quote and 9999 "é", with no closing quote.
    std::string cut = "\"";
    for (int i = 0; i < 9999; ++i) cut += "é";
    struct Case {
        const char* name;
        void (*fail)();
        unsigned line;
        std::string message;
    };
    const Case cases[] = {
        {"boolean, no context", base::probe::bool_bare, base::probe::bool_bare_line,
         twice + "expect_b (" + file + ", base::probe::bool_bare): three() == 4 -> false"},
        {"boolean, one context item", base::probe::bool_one, base::probe::bool_one_line,
         twice + "expect_b (" + file + ", base::probe::bool_one): fln.empty() -> false\n" +
             "[fln: \"/tmp/a \\\"b\\\".json\"]"},
        {"boolean, two context items on two lines", base::probe::bool_two,
         base::probe::bool_two_line,
         twice + "expect_b (" + file + ", base::probe::bool_two): count < 2 -> false\n" +
             "[fln: \"a.json\"]\n[count: 7]"},
        {"error, no context", base::probe::err_bare, base::probe::err_bare_line,
         twice + "expect_r (" + file + ", base::probe::err_bare): refuse() -> Err\n" +
             "[err: no\tway]"},
        {"error, one context item", base::probe::err_one, base::probe::err_one_line,
         twice + "expect_r (" + file + ", base::probe::err_one): refuse() -> Err\n" +
             "[err: no\tway]\n[dirname: \"/x\"]"},
        {"message, no context", base::probe::msg_bare, base::probe::msg_bare_line,
         twice + "gave up"},
        {"message, two context items on one line", base::probe::msg_two, base::probe::msg_two_line,
         twice + "Shell::wait [pkill x] status @@ [cmd: \"pkill x\"] @ [status: 2]"},
        {"message, context cut at 10000 characters", base::probe::msg_long,
         base::probe::msg_long_line, twice + "long @@ [big: " + cut + "[...]]"},
        {"message, macros as context items", base::probe::msg_macro, base::probe::msg_macro_line,
         twice + "open failed @@ [errno: 2] @ [INT_MAX: 2147483647]"},
        {"anonymous namespaces are left out of the function name", base::probe::call_in_anonymous,
         base::probe::in_anonymous_line,
         twice + "expect_b (" + file + ", base::probe::in_anonymous): three() == 0 -> false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each probe runs in a child process, and Eq demands the whole of its standard error, not
        // a substring.
        EXPECT_EXIT(c.fail(), KilledBySignal(SIGABRT), Eq(report(c.line, c.message)));
    }
}

TEST_F(FailureTest, PlainStopCarriesOnlyItsText) {
    // Only the start and the end are fixed here, because the plain stop's column is not pinned.
    const std::string site = "thread 'main' stopped at base/tests/failure_test.cpp:" +
                             std::to_string(base::probe::plain_line) + ":";
    EXPECT_EXIT(base::probe::plain(), KilledBySignal(SIGABRT),
                testing::AllOf(testing::StartsWith(site),
                               testing::EndsWith(":\nvisor restart file error\nnote: fatal stop; "
                                                 "the process aborts now (SIGABRT)\n")));
}

// Under the journal the whole report is critical, and says that the service will not come back
// by itself.
TEST_F(FailureTest, UnderTheJournalEveryLineIsCritical) {
    // A fresh process for each stop: the journal check is made once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Sets JOURNAL_STREAM to the device and inode of the current standard error, so the stop takes
    // stderr to be the journal. It runs inside the child, so the parent's environment is
    // untouched.
    const auto fail_under_journal = [] {
        struct stat st {};
        ::fstat(STDERR_FILENO, &st);
        ::setenv("JOURNAL_STREAM", fmt::format("{}:{}", st.st_dev, st.st_ino).c_str(), 1);
        base::probe::plain();
    };
    // Every line of the report, with none left out, must begin with the "<2>" critical-priority
    // prefix.
    EXPECT_EXIT(fail_under_journal(), KilledBySignal(SIGABRT),
                testing::MatchesRegex("(<2>[^\n]*\n)+"));
    // Under the journal the report also ends with one more note, that the service stays stopped.
    EXPECT_EXIT(fail_under_journal(), KilledBySignal(SIGABRT),
                testing::AllOf(HasSubstr("\n<2>visor restart file error\n"),
                               testing::EndsWith("<2>note: fatal stop; the process aborts now "
                                                 "(SIGABRT)\n<2>note: the service stays stopped "
                                                 "until an operator starts it again\n")));
}

TEST_F(FailureTest, UnreadableWorkingDirectoryIsReportedAndTheStopGoesOn) {
    // The directory is removed while it is still the working directory, so the lookup of the
    // working directory fails. The report prints pwd as Err(...) and the stop still goes on to
    // abort.
    const auto fail_in_removed_dir = [this] {
        const std::string gone = dir_ + "/gone";
        fs::create_directory(gone);
        fs::current_path(gone);
        fs::remove(gone);
        base::probe::bool_bare();
    };
    EXPECT_EXIT(
        fail_in_removed_dir(), KilledBySignal(SIGABRT),
        testing::AllOf(HasSubstr("\npwd: Err(No such file or directory)\n"),
                       testing::EndsWith("\nbacktrace:\n\nnote: fatal stop; the process aborts "
                                         "now (SIGABRT)\n")));
}

TEST_F(FailureTest, ChecksThatHoldLeaveNoTraceAndRenderNothing) {
    // item counts how often it runs, so a count still at zero proves that a passing check never
    // renders its context.
    int rendered = 0;
    const auto item = [&rendered] { return ++rendered; };
    testing::internal::CaptureStderr();
    expect_b(rendered == 0, item());
    std::vector<int> held{1, 2, 3};
    // A success result holding a vector, which expect_r must hand back equal to the original.
    base::Result<std::vector<int>> ok = held;
    EXPECT_EQ(expect_r(ok, item()), held);
    // A successful Result<void> passes silently too.
    expect_r(base::Result<void>{}, item());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rendered, 0);
}

TEST_F(FailureTest, ExpectRHandsBackTheSuccessValue) {
    // A named result is handed back by reference into itself.
    base::Result<std::vector<int>> named = std::vector<int>{1, 2};
    // On a named result, expect_r returns a reference into it, so push_back changes named itself.
    expect_r(named).push_back(3);
    EXPECT_EQ(*named, (std::vector<int>{1, 2, 3}));

    // A temporary result's value outlives the statement when bound to a reference
    // (the sanitizer build reports a dangling one).
    const auto make = [] { return base::Result<std::vector<std::string>>({"a", "b"}); };
    const auto& kept = expect_r(make());
    EXPECT_EQ(kept, (std::vector<std::string>{"a", "b"}));
    std::string joined;
    // A range-for over expect_r on a temporary must see the elements while the loop runs.
    for (const auto& s : expect_r(make())) joined += s;
    EXPECT_EQ(joined, "ab");
}

TEST(IdentityTexts, BuiltFromArgumentLists) {
    struct Case {
        std::vector<std::string> args;
        std::string binary;
        std::string short_form;
    };
    // The binary form joins the trimmed arguments with single spaces. The short form drops "--"
    // options and cuts some paths down, so "/pelt/bin/tool-v2" becomes "tool" and "--flag" is
    // dropped. An empty list gives two empty texts.
    const Case cases[] = {
        {{"/pelt/bin/tool-v2", "run", "--flag", "y"},
         "/pelt/bin/tool-v2 run --flag y",
         "tool run y"},
        {{"/pelt/d/prog-9", "--x", "a"}, "/pelt/d/prog-9 --x a", "prog a"},
        // Only the last "-" of the last component cuts; a path outside /pelt/ stays whole.
        {{"/home/u/pelt/qv-visor-3f2a", "run-validator", "/usr/bin/qv-node-7"},
         "/home/u/pelt/qv-visor-3f2a run-validator /usr/bin/qv-node-7",
         "qv-visor run-validator /usr/bin/qv-node-7"},
        {{"/pelt/a-b/node", "x"}, "/pelt/a-b/node x", "node x"},
        // A component whose only "-" comes first becomes empty; the spaces around it stay.
        {{"x", "/pelt/bin/-abc", "y"}, "x /pelt/bin/-abc y", "x  y"},
        // "-" and "-v" are no "--" options; "--" alone is one.
        {{"prog", "-", "--", "-v", "--skip-download"}, "prog - -- -v --skip-download", "prog - -v"},
        // Items are trimmed one by one, the whole line only at its ends.
        {{" prog ", "  a  "}, "prog    a", "prog a"},
        {{"/pelt/dir/", "z"}, "/pelt/dir/ z", "z"},
        {{"--/pelt/x-1", "b"}, "--/pelt/x-1 b", "b"},
        {{}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(base::binary_cmd_of(c.args), c.binary);
        EXPECT_EQ(base::short_cmd_of(c.args), c.short_form);
    }
}

TEST(IdentityTexts, ProcessTextsAreBuiltOnceUnderConcurrentFirstUse) {
    // Each thread spins until every one has started, so their first calls overlap.
    constexpr int n_threads = 8;
    std::atomic<int> ready = 0;
    std::vector<const std::string*> binary(n_threads), short_form(n_threads);
    std::vector<std::thread> threads;
    for (int i = 0; i < n_threads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < n_threads) {
            }
            // Addresses are kept, so the test can check that every thread got the same string
            // object.
            binary[i] = &base::binary_cmd();
            short_form[i] = &base::short_cmd();
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 1; i < n_threads; ++i) {
        EXPECT_EQ(binary[i], binary[0]);
        EXPECT_EQ(short_form[i], short_form[0]);
    }
    // They are the texts of this process's own arguments.
    const std::vector<std::string> args = testing::internal::GetArgvs();
    // The cached texts must equal those built from gtest's copy of this process's argv.
    EXPECT_EQ(*binary[0], base::binary_cmd_of(args));
    EXPECT_EQ(*short_form[0], base::short_cmd_of(args));
}

TEST(IdentityTexts, WrapFramesTextWithTheShortCommand) {
    // wrap puts the short command and " @@ " in front and a newline at the end.
    EXPECT_EQ(base::wrap("x @ y"), base::short_cmd() + " @@ x @ y\n");
}

TEST(ItemNames, SplitWhereThePreprocessorSplitsArguments) {
    struct Case {
        const char* list;
        std::vector<std::string> names;
    };
    // Splits only at top-level commas. Commas inside parentheses, brackets, string literals or
    // character literals do not split, and an escaped quote does not end a string. An empty list
    // gives no names.
    const Case cases[] = {
        {"", {}},
        {"fln", {"fln"}},
        {"self.val, C.static_config.aws_name", {"self.val", "C.static_config.aws_name"}},
        {"f(a, b), c", {"f(a, b)", "c"}},
        {"m[std::min(a, b)], x", {"m[std::min(a, b)]", "x"}},
        {R"("a,b", ',', c)", {R"("a,b")", "','", "c"}},
        {R"("q\",r", s)", {R"("q\",r")", "s"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(base::detail::split_item_names(c.list), c.names) << c.list;
}

TEST(FunctionName, ReadFromCompilerSignatures) {
    struct Case {
        const char* signature;
        const char* name;
    };
    // The return type, parameters, "const", "static", "virtual" and "[with ...]" are removed, and
    // so is "{anonymous}::". Operator names are kept whole, template arguments in the scope are
    // kept, and each lambda becomes "{closure}".
    const Case cases[] = {
        {"void base::fu::ensure_dirs(std::string_view)", "base::fu::ensure_dirs"},
        {"const std::string& base::home_dir()", "base::home_dir"},
        {"static std::pair<int, int> base::T::s()", "base::T::s"},
        {"X base::tf(X) [with X = int]", "base::tf"},
        {"void base::{anonymous}::anon()", "base::anon"},
        {"bool base::Time::operator<(const base::Time&) const", "base::Time::operator<"},
        {"void base::T::operator()(int) const", "base::T::operator()"},
        {"base::T::operator bool() const", "base::T::operator bool"},
        {"base::tf<int>(int)::<lambda(int)>", "base::tf<int>::{closure}"},
        {"main()::<lambda()>::<lambda(int)>", "main::{closure}::{closure}"},
        {"virtual void FailureTest_X_Test::TestBody()", "FailureTest_X_Test::TestBody"},
        {"std::map<int, std::vector<int> > base::m(std::map<int, int>)", "base::m"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base::detail::function_name_of(c.signature), c.name) << c.signature;
    }
}

}  // namespace
