/*
 * Tests the base::fu file helpers under a temporary HOME whose name needs quoting in a shell. It
 * covers paths in the temporary area, whole-file writes staged under pelt_dir()/tmp and moved into
 * place, UTF-8-checked reads, shell mv, comment stripping, and loading JSON or MessagePack by file
 * name. Loads are checked against duplicate keys, deep nesting, a size cap and files that are not
 * regular. Saving, mtime, line counts through wc and file removal follow. Many failures abort
 * through checks, so EXPECT_DEATH asserts which context items the report names, and for
 * secret-bearing input that the token text is absent.
 */
#include "fu.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dirs.hpp"
#include "failure.hpp"
#include "line_count.hpp"
#include "qv_test.hpp"

namespace fs = std::filesystem;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

using qv_test::put;
using qv_test::slurp;

namespace {

// The process's HOME has a space and a single quote in its name, so every path the code builds
// under it is one that a shell command line must quote.
[[maybe_unused]] testing::Environment* const test_home =
    qv_test::add_temp_home("qv fu it's XXXXXX");

// The error_code overload makes a missing directory give an empty set rather than throw.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename());
    return out;
}

// A fresh directory of the case's own inside HOME.
std::string scratch(std::string_view name) {
    // Lives under home_dir(), so every path built here carries the space and the quote.
    return qv_test::subdir(base::home_dir(), name);
}

// Holds a string, an integer, an array and a nested object; the defaulted == lets each load be
// compared with the record saved.
struct Rec {
    std::string name;
    std::uint64_t n = 0;
    std::vector<int> xs;
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    bool operator==(const Rec&) const = default;
};
// Writes the keys in a fixed order; ordered_json keeps it, and the exact text check of the saved
// file relies on that.
void to_json(nlohmann::ordered_json& j, const Rec& r) {
    j = {{"name", r.name}, {"n", r.n}, {"xs", r.xs}, {"extra", r.extra}};
}
// at() throws on a missing key and get_to throws on a wrong type, which is how shape.json ends in
// a from_json failure.
void from_json(const nlohmann::ordered_json& j, Rec& r) {
    j.at("name").get_to(r.name);
    j.at("n").get_to(r.n);
    j.at("xs").get_to(r.xs);
    r.extra = j.at("extra");
}

}  // namespace

// tmp(name) returns the area path joined with name. It creates the name's parent directories but
// not the file itself.
TEST(FuTmp, PathsInsideTheTemporaryArea) {
    const std::string area = base::pelt_dir() + "/tmp";
    struct Case {
        std::string name;
        std::string created_dir;  // relative to the area, must exist afterwards
    };
    for (const Case& c : std::vector<Case>{{"x", ""}, {"a/tmp", "a"}, {"d/e/f.txt", "d/e"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base::fu::tmp(c.name), area + "/" + c.name);
        EXPECT_TRUE(fs::is_directory(area + "/" + c.created_dir));
        EXPECT_FALSE(fs::exists(area + "/" + c.name));
    }

    struct Bad {
        std::string name;
        std::string prefix;
    };
    // Absolute names and names starting with the text "tmp" are refused; "tmpfile" shows the test
    // is on the text, not on path components.
    for (const Bad& b : std::vector<Bad>{{"/x", "/"}, {"tmpfile", "tmp"}, {"tmp/x", "tmp"}}) {
        SCOPED_TRACE(b.name);
        EXPECT_DEATH(base::fu::tmp(b.name),
                     AllOf(HasSubstr(base::named("bad_prefix", b.prefix)),
                           HasSubstr(base::named("fln", b.name)), HasSubstr("-> false")));
    }
}

TEST(FuWriteRead, WholeContentArrivesByMove) {
    // The directory name contains a quote, which the write path must survive.
    const std::string d = scratch("write it's");
    const std::string staging = base::pelt_dir() + "/tmp/fu_write_string_to_file_tmp";
    struct Case {
        std::string what;
        std::string fln;
        std::string before;  // existing content, if any
        std::string content;
    };
    const std::vector<Case> cases{
        {"new file in new dirs", d + "/n e/w/file.txt", "", "héllo\nwörld\n"},
        {"shorter over longer", d + "/over.txt", std::string(1000, 'z'), "short"},
        {"empty", d + "/empty.txt", "something", ""},
        {"name with quote and dash", d + "/-it's $x.txt", "", "q"},
    };
    // Existing content is laid down first, so "shorter over longer" proves the old bytes are fully
    // replaced and no tail is left.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.before.empty()) put(c.fln, c.before);
        base::fu::write_bytes_to_file(c.content, c.fln);
        EXPECT_EQ(slurp(c.fln), c.content);
        EXPECT_EQ(base::fu::read_file_to_string(c.fln), c.content);
        // After each write the staging directory must hold nothing.
        EXPECT_TRUE(names_in(staging).empty());
    }

    // A lone 0xE9 byte is not valid UTF-8, so reading aborts and names the file.
    put(d + "/latin1.txt", "caf\xe9");
    EXPECT_DEATH(base::fu::read_file_to_string(d + "/latin1.txt"),
                 AllOf(HasSubstr("valid UTF-8"), HasSubstr(base::named("fln", d + "/latin1.txt"))));
    EXPECT_DEATH(base::fu::read_file_to_string(d + "/missing"),
                 AllOf(HasSubstr("No such file"), HasSubstr(base::named("fln", d + "/missing"))));
}

// A write replaces only a regular file; a link at the destination is not followed, and nothing
// the write staged stays behind.
TEST(FuWriteRead, ReplacesOnlyARegularFile) {
    const std::string d = scratch("write kinds");
    const std::string victim = d + "/victim";
    put(victim, "precious");
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        fs::file_type kind;
        const char* error;
    };
    const std::vector<Case> cases{
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         fs::file_type::fifo, "is a FIFO, not a regular file"},
        {"a directory", [](const std::string& p) { fs::create_directory(p); },
         fs::file_type::directory, "is a directory, not a regular file"},
        {"a link", [&](const std::string& p) { fs::create_symlink(victim, p); },
         fs::file_type::symlink, "is a symbolic link, not a regular file"},
        {"a dangling link", [&](const std::string& p) { fs::create_symlink(d + "/gone", p); },
         fs::file_type::symlink, "is a symbolic link, not a regular file"},
    };
    // For every kind that is not a regular file, save_document_result returns an error and
    // write_bytes_to_file aborts. symlink_status then shows the entry is unchanged and the link
    // was not followed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fln = d + "/" + c.name + ".json";
        c.make(fln);
        const auto saved = base::fu::save_document_result(nlohmann::ordered_json{{"a", 1}}, fln);
        ASSERT_FALSE(saved.has_value());
        EXPECT_THAT(saved.error().msg, AllOf(HasSubstr(fln), HasSubstr(c.error)));
        EXPECT_DEATH(base::fu::write_bytes_to_file("x", fln), HasSubstr(c.error));
        EXPECT_EQ(fs::symlink_status(fln).type(), c.kind);
    }
    // The link's target keeps its content, the dangling link's target is never created, and no
    // staged file is left in d.
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_FALSE(fs::exists(d + "/gone"));
    std::set<std::string> expected{"victim"};
    for (const Case& c : cases) expected.insert(std::string(c.name) + ".json");
    EXPECT_EQ(names_in(d), expected);
}

TEST(FuMv, MovesFilesAndDirectoriesAndStopsOnFailure) {
    const std::string d = scratch("mv");
    put(d + "/a file", "1");
    // The destination starts with a dash and holds quotes and "$HOME", yet the file must arrive
    // under that literal name.
    base::fu::mv(d + "/a file", d + "/-b 'c' $HOME");
    EXPECT_FALSE(fs::exists(d + "/a file"));
    EXPECT_EQ(slurp(d + "/-b 'c' $HOME"), "1");

    fs::create_directories(d + "/tree/sub");
    put(d + "/tree/sub/f", "2");
    base::fu::mv(d + "/tree", d + "/moved tree");
    EXPECT_EQ(slurp(d + "/moved tree/sub/f"), "2");
    EXPECT_FALSE(fs::exists(d + "/tree"));

    // A missing source stops at the fod_exists(src) check before any shell runs.
    EXPECT_DEATH(base::fu::mv(d + "/nothing", d + "/x"),
                 AllOf(HasSubstr("fod_exists(src) -> false"),
                       HasSubstr(base::named("src", d + "/nothing"))));
    put(d + "/stays", "3");
    // A failed shell mv aborts and quotes the command, and the source is left in place.
    EXPECT_DEATH(base::fu::mv(d + "/stays", d + "/no/such/dir/x"),
                 HasSubstr("[err: Shell::wait_result failed, cmd: (mv -- "));
    EXPECT_EQ(slurp(d + "/stays"), "3");
}

TEST(FuUncomment, CutsCommentsAndRefusesAmbiguousLines) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A "#" cuts the rest of its line and keeps what comes before, trailing space included, when
    // no quote follows it. A whole-line comment leaves only its indentation, and lines without
    // "#", CRLF ones too, pass unchanged.
    const std::vector<Case> cases{
        {R"(  "a": 1, # a note)", R"(  "a": 1, )"},
        {R"(# "quoted word")", ""},
        {"   # indented", "   "},
        {R"("url": "x#y)", R"("url": "x)"},
        {"{\n  \"a\": 1 # one\n}\n", "{\n  \"a\": 1 \n}\n"},
        {"no comment\r\nhere", "no comment\r\nhere"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(base::fu::uncomment_json(c.in), c.out);
    }
}

// A line that stops the stripper may hold a token: the failure names the line by its number and
// its key, and shows none of its text.
TEST(FuUncommentJsonDeathTest, StopNamesLineNumberAndKeyOnly) {
    struct Case {
        std::string text;
        std::size_t line_no;
        std::string key;
    };
    const std::vector<Case> cases{
        {"{\n\"a\": \"b#c-TOKEN\"\n}", 2, "a"},
        {"{\n  \"u\": \"x#y-TOKEN\", # z\n}", 2, "u"},
        {"{\n\n  \"slack_key\": \"Bearer xoxb-TOKEN\", # the \"alerts\" bot\n}", 3, "slack_key"},
        {"{\"slack_key\": \"xoxb-TOKEN\", # \"x\"}", 1, "slack_key"},
        {"[\n  \"xoxb-TOKEN#\"\n]", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_DEATH(base::fu::uncomment_json(c.text),
                     AllOf(HasSubstr("-> false"), HasSubstr(base::named("line_no", c.line_no)),
                           HasSubstr(base::named("key", c.key)), Not(HasSubstr("TOKEN")),
                           Not(HasSubstr("xoxb"))));
    }
}

// Parse errors quote what the parser read last; a value there may be a token.
TEST(FuLoad, ParseErrorsShowPositionButNoValue) {
    const std::string d = scratch("parse_errors");
    // Each text is malformed in a different way, with the token nearest where the parser stops.
    const std::vector<std::string> cases{
        "{\"slack_key\": \"Bearer xoxb-TOKEN\" \"x\": 1}",
        "{\"slack_key\": \"Bearer xoxb-TOKEN",
        "{\"slack_key\": \"Bearer xoxb-TOKEN\n\"}",
        "{\"slack_key\": xoxb-TOKEN}",
        "{\"slack_key\": \"xoxb-TOKEN\"}}",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        put(d + "/secrets.json", text);
        const auto loaded = base::fu::loadp_result<nlohmann::ordered_json>(d + "/secrets.json");
        ASSERT_FALSE(loaded.has_value());
        EXPECT_THAT(loaded.error().msg, AllOf(HasSubstr("parse error at line "),
                                              Not(HasSubstr("TOKEN")), Not(HasSubstr("xoxb"))));
    }
}

TEST(FuLoad, JsonAndMessagePackByName) {
    const std::string d = scratch("load");
    const Rec rec{"x", 3, {1, 2}, nlohmann::ordered_json::object()};

    // savep writes pretty JSON with a two-space indent and no final newline.
    base::fu::savep(rec, d + "/r.json");
    EXPECT_EQ(slurp(d + "/r.json"),
              "{\n  \"name\": \"x\",\n  \"n\": 3,\n  \"xs\": [\n    1,\n    2\n  ],\n"
              "  \"extra\": {}\n}");
    EXPECT_EQ(base::fu::loadp<Rec>(d + "/r.json"), rec);

    struct Case {
        std::string name;
        bool msgpack;
    };
    // MessagePack is chosen when the last extension is ".rmp" in any case. "r.rmp.json", ".rmp"
    // and "rmp" are all JSON. "sub/r.Rmp" also shows that savep creates the missing directory.
    for (const Case& c : std::vector<Case>{{"r.rmp", true},
                                           {"r.RMP", true},
                                           {"sub/r.Rmp", true},
                                           {"r.rmp.json", false},
                                           {".rmp", false},
                                           {"rmp", false}}) {
        SCOPED_TRACE(c.name);
        const std::string fln = d + "/" + c.name;
        base::fu::savep(rec, fln);
        const std::string bytes = slurp(fln);
        ASSERT_FALSE(bytes.empty());
        // A four-member map starts with 0x84 in MessagePack; JSON starts with "{".
        EXPECT_EQ(static_cast<unsigned char>(bytes[0]), c.msgpack ? 0x84 : '{');
        EXPECT_EQ(base::fu::loadp<Rec>(fln), rec);
    }

    // Written by hand, read as MessagePack because of its name alone.
    put(d + "/hand.RMP", std::string("\x81\xa1k\x07", 4));
    EXPECT_EQ(base::fu::loadp<nlohmann::ordered_json>(d + "/hand.RMP"),
              nlohmann::ordered_json({{"k", 7}}));
}

TEST(FuLoad, ErrorsAreWrappedValues) {
    const std::string d = scratch("load errors");
    using J = nlohmann::ordered_json;
    // Returns the error text, or an empty string after flagging an unexpected success.
    const auto err_of = [](const std::string& fln) {
        auto r = base::fu::loadp_result<J>(fln);
        EXPECT_FALSE(r.has_value()) << fln;
        return r ? std::string() : r.error().msg;
    };

    // Error texts take the wrapped form: the short command, " @@ ", the message, and a final
    // newline.
    EXPECT_EQ(err_of(d + "/missing.json"),
              base::short_cmd() + " @@ fu::loadp_result missing file " + d + "/missing.json\n");

    struct Case {
        std::string name;
        std::string content;
        std::string message;
    };
    // Nesting up to 128 levels loads and 129 fails, for arrays and objects alike.
    const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
    const std::string too_deep = std::string(129, '[') + std::string(129, ']');
    // Trailing text and a second document are both parse failures, while invalid UTF-8 fails
    // earlier, at the read stage. Duplicate keys are caught at any depth, inside arrays, and in
    // MessagePack.
    const std::vector<Case> cases{
        {"trailing.json", "{\"a\": 1} x", "fu::loadp_result parse_json failed, file "},
        {"two.json", "{} {}", "fu::loadp_result parse_json failed, file "},
        {"deep.json", too_deep, "recursion limit exceeded"},
        {"deep_obj.json",
         [] {
             std::string s;
             for (int i = 0; i < 129; ++i) s += "{\"a\":";
             return s + "1" + std::string(129, '}');
         }(),
         "recursion limit exceeded"},
        {"latin1.json", "{\"a\": \"caf\xe9\"}", "fu::loadp_result read_to_string failed, file "},
        {"visor.json", "{\"chain\": \"Local\", \"chain\": \"Mainnet\"}", "duplicate field `chain`"},
        {"nested.json", "{\"a\": {\"b\": 1, \"c\": 2, \"b\": 3}}", "duplicate field `b`"},
        {"in_array.json", "[{\"x\": 1}, {\"x\": 1, \"x\": 2}]", "duplicate field `x`"},
        {"dup.rmp",
         std::string("\x82\xa1"
                     "a\x01\xa1"
                     "a\x02",
                     7),
         "duplicate field `a`"},
        {"trailing.rmp", std::string("\x80\xc0", 2), "fu::loadp_result from_msgpack failed, file "},
        {"cut.rmp",
         std::string("\x82\xa1"
                     "a",
                     3),
         "fu::loadp_result from_msgpack failed, file "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fln = d + "/" + c.name;
        put(fln, c.content);
        const std::string e = err_of(fln);
        // Every error names the file, begins with the loadp_result prefix and ends with a newline.
        EXPECT_THAT(e, testing::StartsWith(base::short_cmd() + " @@ fu::loadp_result "));
        EXPECT_THAT(e, HasSubstr(c.message));
        EXPECT_THAT(e, HasSubstr(fln));
        EXPECT_THAT(e, testing::EndsWith("\n"));
    }

    // Equal keys in different objects, and nesting right at the limit, are fine.
    put(d + "/siblings.json", "{\"a\": {\"k\": 1}, \"b\": {\"k\": 2}, \"k\": {\"k\": 3}}");
    // Equal keys in sibling objects are not duplicates.
    EXPECT_EQ(base::fu::loadp<J>(d + "/siblings.json")["k"]["k"], 3);
    put(d + "/deep_ok.json", deep_ok);
    EXPECT_TRUE(base::fu::loadp_result<J>(d + "/deep_ok.json").has_value());

    put(d + "/shape.json", "{\"name\": 1}");
    // A value of the wrong shape fails at the from_json stage; loadp turns that same error into an
    // abort naming the file.
    EXPECT_THAT(base::fu::loadp_result<Rec>(d + "/shape.json").error().msg,
                HasSubstr("fu::loadp_result from_json failed, file "));
    EXPECT_DEATH(base::fu::loadp<Rec>(d + "/shape.json"),
                 AllOf(HasSubstr("-> Err"), HasSubstr(base::named("fln", d + "/shape.json"))));
}

// A record file that is there but cannot be read says why; only one that is not there at all
// is "missing". Nothing waits on a FIFO, and a file larger than the cap is not read.
TEST(FuLoad, WhatIsNotARegularFileIsNamed) {
    const std::string d = scratch("load kinds");
    using J = nlohmann::ordered_json;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        std::string error;
    };
    // Each kind gets its own reason; a link loop and a dangling link are told apart from a missing
    // file.
    const std::vector<Case> cases{
        {"a link loop", [](const std::string& p) { fs::create_symlink(p, p); }, "a link loop"},
        {"a dangling link", [&](const std::string& p) { fs::create_symlink(d + "/gone.json", p); },
         "a dangling link"},
        {"a directory", [](const std::string& p) { fs::create_directory(p); },
         "a directory, not a regular file"},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "a FIFO, not a regular file"},
        {"over the cap", [](const std::string& p) { put(p, "{}" + std::string(1 << 20, ' ')); },
         "larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fln = d + "/" + c.name + ".json";
        c.make(fln);
        const auto r = base::fu::loadp_result<J>(fln);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().msg, base::short_cmd() +
                                     " @@ fu::loadp_result read_to_string failed, file " + fln +
                                     ": " + c.error + "\n");
    }
    // Exactly 1048576 bytes still loads, so the cap is inclusive; one more byte, as in the case
    // above, is refused.
    put(d + "/at the cap.json", "{}" + std::string((1 << 20) - 2, ' '));
    EXPECT_TRUE(base::fu::loadp_result<J>(d + "/at the cap.json").has_value());
}

TEST(FuLoad, CommentsAndTheFilesThatKeepHashes) {
    const std::string d = scratch("comments");
    using J = nlohmann::ordered_json;
    const std::string text =
        "# hand-edited\n{\n  \"chain\": \"Local\", # the test chain\n  // another\n  \"n\": 2 "
        "/* inline */\n}\n";
    put(d + "/conf.json", text);
    EXPECT_EQ(base::fu::loadp<J>(d + "/conf.json"), J({{"chain", "Local"}, {"n", 2}}));

    const std::string with_hash = "{\"s\": \"a#b\", \"t\": \"c\"}";
    // These two file names load without stripping, so a "#" inside a string survives.
    for (const std::string name : {"visor_abci_state.json", "z_binary_strings.json"}) {
        SCOPED_TRACE(name);
        put(d + "/" + name, with_hash);
        EXPECT_EQ(base::fu::loadp<J>(d + "/" + name)["s"], "a#b");
    }
    put(d + "/plain.json", with_hash);
    EXPECT_DEATH((void)base::fu::loadp_result<J>(d + "/plain.json"),
                 AllOf(HasSubstr(base::named("line_no", std::size_t{1})),
                       HasSubstr(base::named("key", std::string("s")))));

    // Only loading expands "~/".
    put(base::home_dir() + "/home.json", "{\"h\": true}");
    // loadp expands "~/" to home_dir().
    EXPECT_EQ(base::fu::loadp<J>("~/home.json")["h"], true);
}

TEST(FuSave, DevNullAndUnencodableRecords) {
    // Nothing may be staged for "/dev/null": moving a file over it would replace the device.
    // A plain file blocks the temporary area, so a write that tried would stop right there.
    const std::string staging = base::pelt_dir() + "/tmp";
    const std::string aside = staging + ".aside";
    // Moves any real staging directory aside and restores it afterward.
    if (fs::exists(staging)) fs::rename(staging, aside);
    put(staging, "blocker");
    base::fu::savep(nlohmann::ordered_json({{"a", 1}}), "/dev/null");
    // The blocker is unchanged, so nothing was staged, and /dev/null is still a character device.
    EXPECT_EQ(slurp(staging), "blocker");
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    fs::remove(staging);
    if (fs::exists(aside)) fs::rename(aside, staging);

    const std::string d = scratch("save");
    // An empty object is written compact as "{}", and an array gets its missing parent directories
    // created.
    base::fu::savep(nlohmann::ordered_json::object(), d + "/empty.json");
    EXPECT_EQ(slurp(d + "/empty.json"), "{}");
    base::fu::savep(nlohmann::ordered_json::array(), d + "/deeper/still/arr.json");
    EXPECT_EQ(slurp(d + "/deeper/still/arr.json"), "[]");

    // An invalid UTF-8 string cannot be encoded, so savep aborts with the data shown and leaves no
    // file.
    const nlohmann::ordered_json bad = {{"s", "caf\xe9"}};
    EXPECT_DEATH(base::fu::savep(bad, d + "/bad.json"),
                 AllOf(HasSubstr("-> Err"), HasSubstr("[data: ")));
    EXPECT_FALSE(fs::exists(d + "/bad.json"));
}

TEST(FuMtime, WholeSecondsWithinTheUnsignedRange) {
    const std::string d = scratch("mtime");
    const std::string fln = d + "/f";
    put(fln, "x");
    // UTIME_OMIT leaves the access time alone and sets only the modification time.
    const auto set_mtime = [&](std::int64_t secs, long nanos) {
        const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(secs), nanos}};
        ASSERT_EQ(::utimensat(AT_FDCWD, fln.c_str(), times, 0), 0);
    };
    // Nanoseconds are dropped: 999999999 ns past 1700000000 still reads as 1700000000.
    set_mtime(1700000000, 999999999);
    EXPECT_EQ(base::fu::file_mtime(fln), base::Time::from_unix_secs(1700000000));
    set_mtime(0, 0);
    EXPECT_EQ(base::fu::file_mtime(fln), base::Time());
    // 0xFFFFFFFF is the largest second count accepted, and the 5 ns are dropped.
    set_mtime(0xFFFFFFFFll, 5);
    EXPECT_EQ(base::fu::file_mtime(fln), base::Time::from_unix_secs(0xFFFFFFFFu));

    set_mtime(-1, 500000000);
    EXPECT_DEATH(base::fu::file_mtime(fln),
                 AllOf(HasSubstr("secs >= 0 -> false"), HasSubstr(base::named("fln", fln))));
    // 2^32 seconds is one past the range and aborts; a negative time fails the secs >= 0 check
    // above.
    set_mtime(0x100000000ll, 0);
    EXPECT_DEATH(base::fu::file_mtime(fln),
                 AllOf(HasSubstr("-> false"), HasSubstr("[secs: 4294967296]")));
    // A missing file aborts on the stat error result.
    EXPECT_DEATH(base::fu::file_mtime(d + "/gone"),
                 AllOf(HasSubstr("-> Err"), HasSubstr(base::named("fln", d + "/gone"))));
}

TEST(FuLines, CountsWithWc) {
    const std::string d = scratch("lines");
    struct Case {
        std::string name;
        std::string content;
        std::uint64_t lines;
    };
    // wc -l counts newline bytes, so "a\nb" is one line. The odd name must reach wc literally, and
    // the .lz4 content is counted like any other, with one newline.
    const std::vector<Case> cases{
        {"three", "a\nb\nc\n", 3},
        {"empty", "", 0},
        {"no final newline", "a\nb", 1},
        {"-it's $(odd)", "x\n", 1},
        {"packed.lz4", "\x04\x22\x4d\x18\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(d + "/" + c.name, c.content);
        const auto n = base::fu::file_n_lines(d + "/" + c.name);
        ASSERT_TRUE(n.has_value()) << n.error().msg;
        EXPECT_EQ(*n, c.lines);
    }
    const auto missing = base::fu::file_n_lines(d + "/missing");
    ASSERT_FALSE(missing.has_value());
    // The error comes from Shell::output, quotes the wc command and includes wc's own complaint.
    EXPECT_THAT(missing.error().msg,
                testing::StartsWith("Shell::output() failed. cmd: \"wc -l -- "));
    EXPECT_THAT(missing.error().msg, HasSubstr("No such file"));
}

TEST(FuLines, ZippedFileOnAScratchHostStops) {
    // Before anything reads the host's constants: this host is a scratch host.
    const std::string& code = base::code_dir();
    fs::create_directories(code);
    put(code + "/static_config", "{\"aws_name\": \"ScratchDummy\"}");
    put(base::pelt_dir() + "/aws_name", "ScratchDummy");
    // On this host a ".lz4" name aborts before any counting.
    const std::string fln = scratch("zipped") + "/log.lz4";
    put(fln, "x\n");
    EXPECT_DEATH((void)base::fu::file_n_lines(fln),
                 AllOf(HasSubstr("calling file_n_lines on a zipped file"),
                       HasSubstr(base::named("fln", fln))));
    // Other files still count there.
    put(fln + ".txt", "x\ny\n");
    const auto n = base::fu::file_n_lines(fln + ".txt");
    ASSERT_TRUE(n.has_value()) << n.error().msg;
    EXPECT_EQ(*n, 2u);
}

TEST(FuLines, ParsesTheLeadingCount) {
    struct Case {
        std::string out;
        std::optional<std::uint64_t> n;
        std::string error;
    };
    // wc_count reads the leading unsigned count. It skips leading whitespace and allows one "+",
    // and the digits must end at a space, a tab or the end of the text. 2^64-1 fits and 2^64 does
    // not, and output that is blank names the path in its error.
    const std::vector<Case> cases{
        {"3 /p", 3, ""},
        {"  +7\t/p", 7, ""},
        {"0", 0, ""},
        {"18446744073709551615 /p", 18446744073709551615ull, ""},
        {"", std::nullopt, "fu::file_n_lines empty wc output /p"},
        {" \n\t", std::nullopt, "fu::file_n_lines empty wc output /p"},
        {"x3 /p", std::nullopt, "invalid digit"},
        {"3x /p", std::nullopt, "invalid digit"},
        {"-1 /p", std::nullopt, "invalid digit"},
        {"+ /p", std::nullopt, "invalid digit"},
        {"18446744073709551616 /p", std::nullopt, "too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        const auto r = base::fu::wc_count(c.out, "/p");
        if (c.n) {
            ASSERT_TRUE(r.has_value()) << r.error().msg;
            EXPECT_EQ(*r, *c.n);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_THAT(r.error().msg, HasSubstr(c.error));
        }
    }
}

TEST(FuRemove, RemovesOnlyRegularFiles) {
    const std::string d = scratch("remove");
    put(d + "/target", "t");
    struct Case {
        std::string what;
        std::function<void(const std::string&)> make;
        bool removed;
    };
    // The result is true only when something was removed. A link to a file counts as removed,
    // while a dangling link and a missing name return false.
    const std::vector<Case> cases{
        {"nothing", [](const std::string&) {}, false},
        {"file", [](const std::string& p) { put(p, "x"); }, true},
        {"link to a file", [&](const std::string& p) { fs::create_symlink(d + "/target", p); },
         true},
        {"dangling link", [&](const std::string& p) { fs::create_symlink(d + "/none", p); }, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = d + "/e" + std::to_string(i++);
        c.make(p);
        EXPECT_EQ(base::fu::remove_file_if_exists(p), c.removed);
        if (c.removed) {
            // symlink_status is used so that a link still left behind would be seen.
            EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
        }
    }
    // Removing the link left its target intact.
    EXPECT_EQ(slurp(d + "/target"), "t");

    fs::create_directory(d + "/dir");
    // A directory is not a file to remove, so the fu::file_exists check aborts and the directory
    // stays.
    EXPECT_DEATH(base::fu::remove_file_if_exists(d + "/dir"),
                 HasSubstr("[desc: \"fu::file_exists\"]"));
    EXPECT_TRUE(fs::is_directory(d + "/dir"));
}
