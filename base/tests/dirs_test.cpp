/*
 * Tests the home, pelt and code directories that dirs.hpp works out once per process on first use.
 * Each scenario runs in a death-test child that sets HOME to a fresh directory under a temporary
 * root before the first call. The child prints any mismatches to standard error, and the parent
 * expects exit code 0 with empty output. The cases cover choosing or creating pelt and qv,
 * creating missing parents, aborting on entries of the wrong kind or on a home that is not UTF-8,
 * and a single build under concurrent first use.
 */
#include "dirs.hpp"
#include "qv_test.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::KilledBySignal;

namespace {

// The directories are worked out once per process, so every scenario runs in a child process
// of its own (forked before the first use) with HOME pointed at a fresh directory.
class DirsTest : public testing::Test {
  protected:
    // Each case gets its own home under the temporary root, named after the case, so cases in one
    // test never see each other's entries.
    std::string new_home(const std::string& name) {
        std::string home = root_ + "/" + name;
        fs::create_directories(home);
        return home;
    }

    // Runs `check` in a child with HOME set; the child reports mismatches on standard error.
    static void in_child(const std::string& home, const std::function<std::string()>& check) {
        // setenv runs only inside the child, so the parent's environment is left alone for the
        // cases that follow.
        const auto run = [&] {
            ::setenv("HOME", home.c_str(), 1);
            const std::string problems = check();
            std::cerr << problems;
            std::exit(problems.empty() ? 0 : 1);
        };
        // Matching an empty standard error makes a failure report show the child's mismatch lines.
        EXPECT_EXIT(run(), testing::ExitedWithCode(0), testing::Eq(""));
    }

    // root_ is initialised after tmp_ because members initialise in declaration order. The
    // directory lives as long as the fixture.
    const qv_test::TempDir tmp_{"dirs_test.XXXXXX"};
    const std::string root_ = tmp_.path();
};

// Returns an empty string on a match, or otherwise one line describing the difference. Checks can
// then be concatenated, and an empty total means every check passed.
std::string expect_same(const char* what, const std::string& got, const std::string& want) {
    return got == want ? "" : std::string(what) + ": got " + got + ", want " + want + "\n";
}

TEST_F(DirsTest, PeltWinsOverQvWhichIsCreatedWhenNeitherExists) {
    struct Case {
        const char* name;
        std::vector<std::string> dirs;  // made under the home before the first use
        bool pelt_link;                 // "pelt" is a link to a directory elsewhere
        const char* top;
        bool qv_after;
    };
    // pelt is used whenever it exists, even as a link to a directory. Otherwise qv is used and
    // made if missing. An existing qv is left in place when pelt wins.
    const Case cases[] = {
        {"only pelt", {"pelt"}, false, "pelt", false},
        {"neither", {}, false, "qv", true},
        {"both", {"pelt", "qv"}, false, "pelt", true},
        {"only qv", {"qv"}, false, "qv", true},
        {"pelt is a link to a directory", {}, true, "pelt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string home = new_home(c.name);
        for (const auto& d : c.dirs) fs::create_directory(home + "/" + d);
        if (c.pelt_link) {
            fs::create_directory(root_ + "/elsewhere");
            fs::create_directory_symlink(root_ + "/elsewhere", home + "/pelt");
        }
        in_child(home, [&] {
            const std::string top = home + "/" + c.top;
            // This call comes before home_dir and code_dir, so pelt_dir is the one that works the
            // directories out.
            const std::string& pelt = base::pelt_dir();  // the first use
            return expect_same("home_dir", base::home_dir(), home) +
                   expect_same("pelt_dir", pelt, top) +
                   expect_same("code_dir", base::code_dir(), top + "/code") +
                   expect_same("qv exists", fs::is_directory(home + "/qv") ? "yes" : "no",
                               c.qv_after ? "yes" : "no");
        });
    }
}

TEST_F(DirsTest, MissingParentsOfQvAreCreated) {
    // HOME itself does not exist yet, so qv has to be made along with every directory above it.
    const std::string home = root_ + "/not/yet/there";
    in_child(home, [&] {
        const std::string& pelt = base::pelt_dir();  // the first use
        return expect_same("pelt_dir", pelt, home + "/qv") +
               (fs::is_directory(home + "/qv") ? "" : "qv was not created\n");
    });
}

TEST_F(DirsTest, WrongKindsOfEntryStopTheProcess) {
    struct Case {
        const char* name;
        const char* file;  // a regular file made under the home
        std::string home_suffix;
        std::string text;
    };
    // A regular file named pelt or qv aborts with the existence check's message. With HOME under
    // the regular file f, creating qv fails and the abort message carries a dirname item.
    const Case cases[] = {
        {"regular file named pelt", "pelt", "",
         "fu::file_or_dir_exists_inner metadata exists but is not a file/dir"},
        {"regular file named qv", "qv", "",
         "fu::file_or_dir_exists_inner metadata exists but is not a file/dir"},
        {"qv cannot be created under a file", "f", "/f/home", "[dirname: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base_dir = new_home(c.name);
        std::ofstream(base_dir + "/" + c.file) << "x";
        const std::string home = base_dir + c.home_suffix;
        const auto first_use = [&] {
            ::setenv("HOME", home.c_str(), 1);
            base::pelt_dir();
        };
        // in_child is not used here because the first use must die by SIGABRT. The expected text
        // only needs to appear somewhere in standard error.
        EXPECT_EXIT(first_use(), KilledBySignal(SIGABRT), HasSubstr(c.text));
    }
}

TEST_F(DirsTest, HomeThatIsNotTextStopsTheProcess) {
    // The home directory's name holds a byte that is not valid UTF-8. Calling home_dir alone is
    // enough to abort.
    const std::string home = new_home("bad\xff");
    const auto first_use = [&] {
        ::setenv("HOME", home.c_str(), 1);
        base::home_dir();
    };
    EXPECT_EXIT(first_use(), KilledBySignal(SIGABRT), HasSubstr("not valid UTF-8"));
}

TEST_F(DirsTest, WorkedOutOnceEvenUnderConcurrentFirstUse) {
    const std::string home = new_home("first");
    const std::string later = new_home("later");
    fs::create_directory(later + "/pelt");
    in_child(home, [&] {
        constexpr int n_threads = 8;
        // Threads spin until all eight have started, so their first calls overlap. Even-numbered
        // threads ask for pelt_dir and odd ones for code_dir.
        std::atomic<int> ready = 0;
        std::vector<const std::string*> seen(n_threads);
        std::vector<std::thread> threads;
        for (int i = 0; i < n_threads; ++i) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < n_threads) {
                }
                seen[i] = i % 2 == 0 ? &base::pelt_dir() : &base::code_dir();
            });
        }
        for (auto& t : threads) t.join();
        std::string problems;
        // The check compares addresses. Every even thread must get thread 0's object and every odd
        // one thread 1's, which holds only if each value was built exactly once.
        for (int i = 2; i < n_threads; ++i)
            if (seen[i] != seen[i % 2]) problems += "two different values were built\n";
        // A later change of HOME is not seen.
        ::setenv("HOME", later.c_str(), 1);
        // home has no pelt, so the expected value is home/qv. later does have a pelt, which would
        // win if HOME were read again.
        return problems + expect_same("pelt_dir", base::pelt_dir(), home + "/qv") +
               expect_same("home_dir", base::home_dir(), home);
    });
}

}  // namespace
