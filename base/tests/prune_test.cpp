/*
 * Checks the pruning of two kinds of leftovers. Shell outputs are regular files, and only the
 * newest 1000 from the last 14 days are kept. Error-stream directories are named by date and go
 * once their date is past, unless they hold a file still in use. The tests give each pruner an
 * explicit "now", except prune_files, which works under $HOME/pelt with the real clock and the set
 * given to set_files_in_use. Each pruner returns how many entries it removed.
 */
#include "prune.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "qv_test.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv_test::put;

class PruneTest : public testing::Test {
  protected:
    std::set<std::string> names(const fs::path& dir) const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
        return out;
    }
    const qv_test::TempDir tmp_{"qv prune XXXXXX"};
    const fs::path dir_ = tmp_.path();
};

// Noon on a fixed day, so that flooring to days gives that same day.
const auto now = std::chrono::sys_days{std::chrono::year_month_day{
                     std::chrono::year(2026), std::chrono::month(12), std::chrono::day(13)}} +
                 12h;

// The modification time is set after writing, since writing would reset it.
void touch_at(const fs::path& path, std::chrono::system_clock::time_point when) {
    put(path, "output");
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(when));
}

TEST_F(PruneTest, ShellOutputsKeepTheNewestThousandOfTheLastFortnight) {
    const fs::path out = dir_ / "shell_rs_out";
    // 1,005 recent outputs a minute apart: the five oldest go.
    for (int i = 0; i < 1005; ++i)
        touch_at(out / ("recent" + std::to_string(i)), now - std::chrono::minutes(i));
    fs::create_directories(out / "a_directory");
    EXPECT_EQ(base::prune_shell_outputs(out.string(), now), 5u);
    const auto left = names(out);
    EXPECT_EQ(left.size(), 1001u);
    EXPECT_TRUE(left.contains("recent0"));
    EXPECT_TRUE(left.contains("recent999"));
    EXPECT_FALSE(left.contains("recent1000"));
    EXPECT_FALSE(left.contains("recent1004"));
    EXPECT_TRUE(left.contains("a_directory"));
}

TEST_F(PruneTest, ShellOutputsOlderThanFourteenDaysGoWhateverTheirNumber) {
    const fs::path out = dir_ / "shell_rs_out";
    struct Case {
        const char* name;
        std::chrono::system_clock::duration age;
        bool kept;
    };
    // The limit lies at exactly 14 days: 14 days less a second is kept, 14 days and a second goes,
    // so 2 are removed.
    const std::vector<Case> cases{
        {"an_hour", 1h, true},
        {"thirteen_days", std::chrono::days(13), true},
        {"fourteen_days_less_a_second", std::chrono::days(14) - 1s, true},
        {"fourteen_days_and_a_second", std::chrono::days(14) + 1s, false},
        {"a_year", std::chrono::days(365), false},
    };
    for (const Case& c : cases) touch_at(out / c.name, now - c.age);
    EXPECT_EQ(base::prune_shell_outputs(out.string(), now), 2u);
    const auto left = names(out);
    for (const Case& c : cases) EXPECT_EQ(left.contains(c.name), c.kept) << c.name;
    // Nothing there, nothing to do.
    EXPECT_EQ(base::prune_shell_outputs((dir_ / "missing").string(), now), 0u);
}

TEST_F(PruneTest, ErrorStreamDirectoriesGoOnceTheirDatePassed) {
    const fs::path root = dir_ / "visor_child_stderr";
    struct Case {
        const char* name;
        bool is_dir;
        bool kept;
    };
    // Only valid dates before today go: 20261212 and 20250101. Today, a future day, month 13,
    // seven digits, a non-date name and a file with a date name all stay.
    const std::vector<Case> cases{
        {"20261212", true, false}, {"20250101", true, false}, {"20261213", true, true},
        {"20270102", true, true},  {"20261301", true, true},  {"2026121", true, true},
        {"notadate", true, true},  {"20261201", false, true},
    };
    for (const Case& c : cases) {
        if (c.is_dir) {
            put(root / c.name / "7" / "2026-12-01 00:00:00Z", "node stderr");
        } else {
            put(root / c.name, "a file");
        }
    }
    const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(now)};
    EXPECT_EQ(base::prune_stderr_dirs(root.string(), today), 2u);
    const auto left = names(root);
    for (const Case& c : cases) EXPECT_EQ(left.contains(c.name), c.kept) << c.name;
}

// A stream still written to keeps its directory whatever its date says, also when it is named
// through a link; the passed directories beside it go.
TEST_F(PruneTest, ErrorStreamDirectoryInUseIsKept) {
    const fs::path root = dir_ / "visor_child_stderr";
    const fs::path live = root / "20261201" / "7" / "2026-11-11T00:00:00Z";
    put(live, "node stderr");
    fs::create_directory_symlink(root, dir_ / "via_link");
    const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(now)};
    struct Case {
        const char* name;
        std::string in_use;
    };
    // The path in use is matched even when it is written with a doubled slash or reached through a
    // linked root.
    const std::vector<Case> cases{
        {"by its name", live.string()},
        {"with a doubled slash", (root / "20261201").string() + "//7/2026-11-11T00:00:00Z"},
        {"through a link",
         (dir_ / "via_link" / "20261201" / "7" / "2026-11-11T00:00:00Z").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Put back in every case, so each call removes exactly this one past directory.
        put(root / "20261202" / "7" / "2026-11-12T00:00:00Z", "an older node");
        EXPECT_EQ(base::prune_stderr_dirs(root.string(), today, {c.in_use}), 1u);
        EXPECT_TRUE(fs::exists(live));
        EXPECT_FALSE(fs::exists(root / "20261202"));
    }
    // With nothing in use, the directory that was kept goes too.
    EXPECT_EQ(base::prune_stderr_dirs(root.string(), today, {}), 1u);
    EXPECT_FALSE(fs::exists(root / "20261201"));
}

// Under the host's top directory, as start-up and the day switch call it.
TEST_F(PruneTest, PruneFilesWorksUnderThePeltDirectory) {
    const fs::path pelt = dir_ / "pelt";
    ::setenv("HOME", dir_.c_str(), 1);
    const auto real_now = std::chrono::system_clock::now();
    // Real dates here: a 30-day-old output and 20000101 go, 20000102 stays for its live stream,
    // and 29991231 lies in the future.
    touch_at(pelt / "tmp/shell_rs_out/old", real_now - std::chrono::days(30));
    touch_at(pelt / "tmp/shell_rs_out/new", real_now);
    put(pelt / "data/visor_child_stderr/20000101/1/t", "x");
    put(pelt / "data/visor_child_stderr/20000102/1/live", "x");
    put(pelt / "data/visor_child_stderr/29991231/1/t", "x");
    base::set_files_in_use({(pelt / "data/visor_child_stderr/20000102/1/live").string()});
    base::prune_files();
    EXPECT_EQ(names(pelt / "tmp/shell_rs_out"), std::set<std::string>{"new"});
    EXPECT_EQ(names(pelt / "data/visor_child_stderr"),
              (std::set<std::string>{"20000102", "29991231"}));
    // Once the stream is replaced, its directory goes like any other.
    base::set_files_in_use({(pelt / "data/visor_child_stderr/29991231/1/t").string()});
    base::prune_files();
    EXPECT_EQ(names(pelt / "data/visor_child_stderr"), std::set<std::string>{"29991231"});
}

}  // namespace
