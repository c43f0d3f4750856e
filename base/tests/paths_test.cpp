/*
 * Checks the base::fu path helpers: existence tests by kind, basename and dirname, directory
 * creation and unique names. HOME is replaced for the whole process by a temporary directory whose
 * name holds a space and a quote, and each test works in its own subdirectory of it. Several
 * helpers end the process on bad input, which death tests match against the exact fatal message.
 */
#include "paths.hpp"

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dirs.hpp"
#include "failure.hpp"
#include "qv_test.hpp"
#include "time.hpp"

namespace fs = std::filesystem;
using testing::AllOf;
using testing::HasSubstr;

using qv_test::put;

namespace {

// The process's HOME has a space and a single quote in its name, so every path the code builds
// under it is one that a shell command line must quote.
[[maybe_unused]] testing::Environment* const test_home =
    qv_test::add_temp_home("qv paths it's XXXXXX");

// A fresh directory of the case's own inside HOME.
std::string scratch(std::string_view name) {
    // A subdirectory named `name` under the temporary HOME.
    return qv_test::subdir(base::home_dir(), name);
}

}  // namespace

TEST(FuExists, AnswersByKindAndStopsOnTheWrongKind) {
    // Dies means the call ends the process because the entry exists but is of the other kind.
    enum Want { No, Yes, Dies };
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        bool any;
        Want file;
        Want dir;
    };
    const std::string d = scratch("exists");
    put(d + "/target_file", "x");
    fs::create_directory(d + "/target_dir");
    // Links are followed: a dangling link counts as nothing at all, and a link takes the kind of
    // its target; a FIFO exists but is neither a file nor a directory, so both typed checks die.
    const std::vector<Case> cases{
        {"nothing", [](const std::string&) {}, false, No, No},
        {"regular file", [](const std::string& p) { put(p, "x"); }, true, Yes, Dies},
        {"directory", [](const std::string& p) { fs::create_directory(p); }, true, Dies, Yes},
        {"dangling link", [&](const std::string& p) { fs::create_symlink(d + "/no_such", p); },
         false, No, No},
        {"link to a file", [&](const std::string& p) { fs::create_symlink(d + "/target_file", p); },
         true, Yes, Dies},
        {"link to a directory",
         [&](const std::string& p) { fs::create_directory_symlink(d + "/target_dir", p); }, true,
         Dies, Yes},
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true, Dies,
         Dies},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Entry names are numbered and hold a space, so each case has a fresh path that needs
        // quoting.
        const std::string p = d + "/entry " + std::to_string(i++);
        c.make(p);
        EXPECT_EQ(base::fu::fod_exists(p), c.any);
        const auto check = [&](Want want, bool (*fn)(std::string_view), const char* desc) {
            if (want == Dies) {
                // The fatal message names the function through desc, and the path as base::named
                // renders it with "fodname".
                EXPECT_DEATH(fn(p), AllOf(HasSubstr("fu::file_or_dir_exists_inner metadata "
                                                    "exists but is not a file/dir"),
                                          HasSubstr(fmt::format("[desc: \"{}\"]", desc)),
                                          HasSubstr(base::named("fodname", p))));
            } else {
                EXPECT_EQ(fn(p), want == Yes);
            }
        };
        check(c.file, base::fu::file_exists, "fu::file_exists");
        check(c.dir, base::fu::dir_exists, "fu::dir_exists");
    }
}

TEST(FuPaths, BasenameAndDirname) {
    struct Case {
        std::string path;
        std::optional<std::string> base;  // none: fatal
        std::optional<std::string> dir;   // none: fatal
    };
    // A trailing slash or "." is dropped, a bare name has "" as its dirname, "a/.." has no
    // basename but does have a dirname, and "/" and "" have neither.
    const std::vector<Case> cases{
        {"/a/b", "b", "/a"},
        {"/a", "a", "/"},
        {"a", "a", ""},
        {"a/b/", "b", "a"},
        {"a//b", "b", "a"},
        {"./a", "a", "."},
        {"/a/b/.", "b", "/a"},
        {"a/..", std::nullopt, "a"},
        {"/", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.base) {
            EXPECT_EQ(base::fu::basename(c.path), *c.base);
        } else {
            EXPECT_DEATH(base::fu::basename(c.path), HasSubstr("basename.file_name"));
        }
        if (c.dir) {
            EXPECT_EQ(base::fu::dirname(c.path), *c.dir);
        } else {
            EXPECT_DEATH(base::fu::dirname(c.path), HasSubstr("could not get parent dirname"));
        }
    }
}

TEST(FuDirs, CreatesMissingParentsAndStopsWhenItCannot) {
    const std::string d = scratch("dirs");
    base::fu::ensure_dirs(d + "/a/b/c");
    EXPECT_TRUE(fs::is_directory(d + "/a/b/c"));
    // A second call on an existing directory must not fail.
    base::fu::ensure_dirs(d + "/a/b/c");  // already there
    base::fu::ensure_parent_dirs(d + "/p/q/file.txt");
    EXPECT_TRUE(fs::is_directory(d + "/p/q"));
    EXPECT_FALSE(fs::exists(d + "/p/q/file.txt"));
    // An empty path is accepted and does nothing.
    base::fu::ensure_dirs("");

    put(d + "/plain", "x");
    // A plain file in the way is fatal, and the message names the full requested path.
    EXPECT_DEATH(base::fu::ensure_dirs(d + "/plain/sub"),
                 AllOf(HasSubstr("-> Err"), HasSubstr(base::named("dirname", d + "/plain/sub"))));
}

TEST(FuUniqueName, DateTimeAndRandomNumber) {
    // Date and time joined by '_', an optional fraction of 3, 6 or 9 digits, then '_' and a
    // decimal number. Group 1 is the timestamp, group 2 the fraction inside it and group 3 the
    // number.
    const std::string form =
        R"(([0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{3}|\.[0-9]{6}|\.[0-9]{9})?)_([0-9]+))";
    const base::Time before = base::Time::now();
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string name = base::fu::unique_name();
        std::vector<std::string> m;
        ASSERT_TRUE(qv_test::full_match(name, form, &m)) << name;
        // The number must fit in 32 bits.
        EXPECT_LE(std::stoull(m[3]), 0xFFFFFFFFull) << name;
        std::string iso = m[1];
        // Index 10 is the '_' after "YYYY-MM-DD"; a 'T' there makes the timestamp ISO.
        iso[10] = 'T';
        const auto t = base::Time::parse_iso(iso);
        ASSERT_TRUE(t.has_value()) << name;
        // `before` is cut to whole seconds because a name may have no fraction, and so may read
        // earlier than `before` itself.
        EXPECT_GE(*t, base::Time::from_parts(before.unix_secs(), 0)) << name;
        EXPECT_LE(*t, base::Time::now()) << name;
        seen.insert(name);
    }
    // All 1000 names made in a row must differ.
    EXPECT_EQ(seen.size(), 1000u);

    // Every thread has its own generator with its own seed: the first numbers of fresh
    // threads differ.
    std::vector<std::string> firsts(8);
    std::vector<std::thread> threads;
    for (auto& first : firsts) {
        threads.emplace_back([&first] {
            const std::string name = base::fu::unique_name();
            first = name.substr(name.rfind('_') + 1);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(firsts.begin(), firsts.end()).size(), firsts.size());
}
