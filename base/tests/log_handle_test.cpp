/*
 * Tests the logging setup: how LogSettings print and compare, which file or console each module's
 * error and warn records go to, the size-capped RollingFile with numbered overflow files, and
 * enable_log on a live or scratch host. Pure cases call destinations, modules and date_text
 * directly with a fixed date. RollingFile cases work in their own temporary directory. The host
 * fixtures build a fresh HOME through Host, enable logging, then read the installed handle back
 * through base::C().mut_constants and check the files on disk, day switches, upkeep's throttler
 * counts and backup renames. Checks that must end the process run as death tests that expect
 * SIGABRT and a given message.
 */
#include "log/handle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "c.hpp"
#include "log/rolling_file.hpp"
#include "qv_test.hpp"

namespace fs = std::filesystem;
using base::log::Date;
using base::log::Destination;
using base::log::Level;
using base::log::LogSettings;
using testing::HasSubstr;
using testing::KilledBySignal;

using qv_test::FdCapture;
using qv_test::put;
using qv_test::slurp;

namespace {

// Splits the file's text at newlines; an empty file gives no lines, and a trailing newline does
// not add an empty last line.
std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> out;
    std::istringstream in(slurp(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A fresh HOME with a "pelt" directory; a scratch host gets the two files that make it one.
// The constants read HOME once per process (ctest runs every case in its own).
struct Host : qv_test::Host {
    // Both optional file contents are filled only for a scratch host; a live host passes nullopt
    // for each.
    explicit Host(bool scratch)
        : qv_test::Host("qv log XXXXXX",
                        scratch ? std::optional(R"({"aws_name": "ScratchDummy"})") : std::nullopt,
                        scratch ? std::optional("ScratchDummy\n") : std::nullopt) {}
};

// Goes through sys_days so that month and year ends carry over, e.g. 2024-12-31 becomes
// 2025-01-01.
Date tomorrow(Date d) {
    return Date{std::chrono::sys_days{d} + std::chrono::days{1}};
}

// A fixed date keeps the expected paths independent of the clock; date_text turns it into
// "20250109".
const Date jan9{std::chrono::year{2025}, std::chrono::month{1}, std::chrono::day{9}};

// The settings the diag string and the equality tests are written against: warn level, throttled,
// no explicit files, 100 MB per file, 100 overflow files, and every module sharing the custom
// directory under pelt.
LogSettings visor_settings(const fs::path& pelt) {
    return LogSettings{.level = Level::Warn,
                       .err_fln = std::nullopt,
                       .stdout_fln = std::nullopt,
                       .throttle = true,
                       .log_to_stdout = false,
                       .file_mb_limit = 100,
                       .n_overflow_files = 100,
                       .custom_dir = (pelt / "data/log/visor").string()};
}

// The default argument takes the caller's line, so each record names this file and the line of the
// call; line_form relies on that path. A failed ASSERT_NE only returns from this helper.
void log_at(std::string_view module, spdlog::level::level_enum level, std::string_view msg,
            int line = __builtin_LINE()) {
    const auto logger = spdlog::get(std::string(module));
    ASSERT_NE(logger, nullptr) << module;
    logger->log(spdlog::source_loc{__FILE__, line, ""}, level, msg);
}

// Date, time with nine fractional digits, WARN or ERROR, this file's path and line, then ">>>" and
// a message of lowercase letters, digits and spaces, as all messages passed to log_at here are.
const std::string line_form =
    R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{9} (WARN|ERROR) )"
    R"(base/tests/log_handle_test\.cpp:[0-9]+ >>> [a-z0-9 ]+)";

// Members print in declaration order; strings print as Some("...") with inner quotes escaped, so
// e"rr shows as "e\"rr", and absent ones print as None.
TEST(LogSettings, DiagnosticFormInMemberOrder) {
    LogSettings s = visor_settings("/p");
    EXPECT_EQ(s.diag(),
              "LogSettings { level: Warn, err_fln: None, stdout_fln: None, throttle: true, "
              "log_to_stdout: false, file_mb_limit: 100, n_overflow_files: 100, custom_dir: "
              "Some(\"/p/data/log/visor\") }");
    s.level = Level::Debug;
    s.err_fln = "e\"rr";
    EXPECT_THAT(s.diag(), HasSubstr("level: Debug, err_fln: Some(\"e\\\"rr\"), stdout_fln: None"));
}

// Each lambda changes exactly one member, so an equality that skipped a member would fail with
// that member's index in the message.
TEST(LogSettings, EqualOnlyWhenEveryMemberIs) {
    const LogSettings base_settings = visor_settings("/p");
    const std::vector<std::function<void(LogSettings&)>> changes{
        [](LogSettings& s) { s.level = Level::Error; },
        [](LogSettings& s) { s.err_fln = "x"; },
        [](LogSettings& s) { s.stdout_fln = "x"; },
        [](LogSettings& s) { s.throttle = false; },
        [](LogSettings& s) { s.log_to_stdout = true; },
        [](LogSettings& s) { s.file_mb_limit = 101; },
        [](LogSettings& s) { s.n_overflow_files = 99; },
        [](LogSettings& s) { s.custom_dir = std::nullopt; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        LogSettings other = base_settings;
        changes[i](other);
        EXPECT_NE(other, base_settings) << "member " << i;
    }
    EXPECT_EQ(visor_settings("/p"), base_settings);
}

// Index 0 is base, 3 nexus, 4 trade and 11 eth_rpc, in the order modules() returns; only trade
// belongs to the trade group. A Destination holding nullopt means the console.
TEST(LogDestinations, ByHostAndSettings) {
    const auto file = [](std::string path) { return Destination{std::move(path)}; };
    const Destination console{std::nullopt};
    struct Case {
        const char* name;
        LogSettings settings;
        bool is_live;
        // module index -> (error, warn)
        std::map<std::size_t, std::pair<Destination, Destination>> expected;
    };
    // A default LogSettings is the starting point, so the first case shows the live-host layout
    // /p/data/log/<group>/<level>/<date>.
    LogSettings defaults;
    LogSettings custom = defaults;
    custom.custom_dir = "/c";
    LogSettings to_stdout = defaults;
    to_stdout.log_to_stdout = true;
    LogSettings explicit_err = defaults;
    explicit_err.err_fln = "/x/err.log";
    LogSettings explicit_both = custom;
    explicit_both.err_fln = "/x/err.log";
    explicit_both.stdout_fln = "/x/out.log";
    // On a scratch host, explicit files win even over custom_dir, and a level with no explicit
    // file falls back to the console, as the warn side of the explicit error case shows.
    const std::vector<Case> cases{
        {"live host, standard layout by group",
         defaults,
         true,
         {{0, {file("/p/data/log/infra/error/20250109"), file("/p/data/log/infra/warn/20250109")}},
          {4, {file("/p/data/log/trade/error/20250109"), file("/p/data/log/trade/warn/20250109")}},
          {11,
           {file("/p/data/log/infra/error/20250109"), file("/p/data/log/infra/warn/20250109")}}}},
        {"scratch host, console",
         defaults,
         false,
         {{0, {console, console}}, {4, {console, console}}}},
        {"custom directory for every module",
         custom,
         true,
         {{0, {file("/c/error/20250109"), file("/c/warn/20250109")}},
          {4, {file("/c/error/20250109"), file("/c/warn/20250109")}}}},
        {"live host that asks for the console", to_stdout, true, {{4, {console, console}}}},
        {"explicit error file on a scratch host",
         explicit_err,
         false,
         {{0, {file("/x/err.log"), console}}}},
        {"explicit files win over the custom directory",
         explicit_both,
         false,
         {{3, {file("/x/err.log"), file("/x/out.log")}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dests = base::log::destinations(c.settings, jan9, c.is_live, "/p");
        // Twelve entries, one per module, whatever the settings.
        ASSERT_EQ(dests.size(), 12u);
        for (const auto& [index, pair] : c.expected) {
            EXPECT_EQ(dests[index].error, pair.first) << dests[index].module;
            EXPECT_EQ(dests[index].warn, pair.second) << dests[index].module;
        }
    }
}

// The order matters: destinations and the appender list are indexed in it.
TEST(LogDestinations, ModulesAndGroupsInOrder) {
    std::vector<std::string> seen;
    for (const auto& m : base::log::modules())
        seen.push_back(fmt::format("{}:{}", m.name, m.group));
    EXPECT_EQ(seen, (std::vector<std::string>{"base:infra", "infra:infra", "live:infra",
                                              "nexus:infra", "trade:trade", "nn:infra", "l1:infra",
                                              "node:infra", "peripheral:infra", "net_utils:infra",
                                              "db:infra", "eth_rpc:infra"}));
    // Eight zero-padded digits, year then month then day.
    EXPECT_EQ(base::log::date_text(jan9), "20250109");
    EXPECT_EQ(base::log::date_text(
                  Date{std::chrono::year{2024}, std::chrono::month{12}, std::chrono::day{31}}),
              "20241231");
}

TEST(LogDestinationsDeathTest, ExplicitFileOnALiveHost) {
    // Either explicit file on a live host trips the same assertion inside destinations.
    for (const bool warn_kind : {true, false}) {
        LogSettings s;
        (warn_kind ? s.stdout_fln : s.err_fln) = "/x/file.log";
        EXPECT_EXIT((void)base::log::destinations(s, jan9, true, "/p"), KilledBySignal(SIGABRT),
                    HasSubstr("assertion failed: !is_live\n"));
    }
}

// Each test gets its own temporary directory; dir_ is declared after tmp_, so it is initialised
// from an existing TempDir.
class RollingFileTest : public testing::Test {
  protected:
    const qv_test::TempDir tmp_{"qv roll XXXXXX"};
    const fs::path dir_ = tmp_.path();
};

// Limit 10 bytes, two archives. The first write leaves 6 bytes, which is not past the limit. The
// second brings the file to 12, and the whole file, including the record that crossed the limit,
// moves to _overflow0. The next roll shifts _overflow0 to _overflow1. The third roll drops the
// oldest archive, so _overflow2 never appears.
TEST_F(RollingFileTest, FixedWindowNewestFirstOldestDropped) {
    const std::string path = (dir_ / "sub" / "f").string();
    base::log::RollingFile file(path, 10, 2);
    EXPECT_TRUE(fs::exists(path));  // created with its directory at once
    file.write("l1\nl2\n");         // 6 bytes: not past the limit
    EXPECT_EQ(slurp(path), "l1\nl2\n");
    file.write("l3\nl4\n");  // 12 bytes: rolled
    EXPECT_EQ(slurp(path), "");
    EXPECT_EQ(slurp(path + "_overflow0"), "l1\nl2\nl3\nl4\n");
    file.write("l5\nl6\nl7\nl8\n");
    EXPECT_EQ(slurp(path + "_overflow0"), "l5\nl6\nl7\nl8\n");
    EXPECT_EQ(slurp(path + "_overflow1"), "l1\nl2\nl3\nl4\n");
    file.write("l9 is a long line\n");
    EXPECT_EQ(slurp(path + "_overflow0"), "l9 is a long line\n");
    EXPECT_EQ(slurp(path + "_overflow1"), "l5\nl6\nl7\nl8\n");
    EXPECT_FALSE(fs::exists(path + "_overflow2"));
    file.write("tail\n");
    EXPECT_EQ(slurp(path), "tail\n");
}

// With zero archives a roll just empties the file: the 6-byte record passes the 4-byte limit and
// is not kept anywhere.
TEST_F(RollingFileTest, NoArchivesKept) {
    const std::string path = (dir_ / "f").string();
    base::log::RollingFile file(path, 4, 0);
    file.write("12345\n");
    EXPECT_EQ(slurp(path), "");
    EXPECT_FALSE(fs::exists(path + "_overflow0"));
    file.write("ab");
    EXPECT_EQ(slurp(path), "ab");
}

// Opening appends to existing content instead of truncating it.
TEST_F(RollingFileTest, AppendsToWhatIsThere) {
    const std::string path = (dir_ / "f").string();
    put(path, "old\n");
    base::log::RollingFile file(path, 100, 1);
    file.write("new\n");
    EXPECT_EQ(slurp(path), "old\nnew\n");
}

TEST_F(RollingFileTest, RefusedFileStopsTheProcess) {
    // "plain" is a regular file, so the directory plain/f needs cannot be created and the
    // constructor aborts with the filesystem error.
    put(dir_ / "plain", "x");
    // A regular file where the directory must be.
    EXPECT_EXIT(base::log::RollingFile((dir_ / "plain" / "f").string(), 10, 1),
                KilledBySignal(SIGABRT), HasSubstr("metadata exists but is not a file/dir"));
}

// A disk that refuses the roll-over says so once, not on every record, and logging goes on.
TEST_F(RollingFileTest, FailedRollOverIsToldOncePerCause) {
    const std::string path = (dir_ / "logs" / "f").string();
    // Standard error is captured outside the block, so the capture outlives the RollingFile and
    // sees anything it reports when destroyed.
    qv_test::FdCapture err(STDERR_FILENO, dir_ / "stderr.txt");
    {
        // A 6-byte record passes the 4-byte limit, so every one of the five writes tries to roll.
        base::log::RollingFile file(path, 4, 2);
        // The directory is made read-only only after construction, so the file already exists and
        // is open, but the rename into _overflow0 fails.
        ASSERT_TRUE(qv_test::make_read_only(dir_ / "logs"));
        for (int i = 0; i < 5; ++i) file.write("12345\n");
    }
    const std::string text = err.text();
    qv_test::make_writable(dir_ / "logs");
    EXPECT_THAT(text, HasSubstr("log roll-over of \"" + path));
    EXPECT_THAT(text, HasSubstr("\" failed: rename: "));
    // One newline in the capture means the repeated rename failures were reported once.
    std::size_t lines = 0;
    for (const char c : text) lines += c == '\n';
    EXPECT_EQ(lines, 1u) << text;
    // The records stayed in the file that could not be moved.
    EXPECT_EQ(slurp(path), "12345\n12345\n12345\n12345\n12345\n");
}

// The rest run against a real host: one process per case.
class LiveHost : public testing::Test {
  protected:
    // Logging enabled as the visor enables it; the directory of its files.
    fs::path enable_visor_log() const {
        // Logging is enabled with visor_settings, so all modules write to the warn and error files
        // under data/log/visor.
        base::log::enable_log(visor_settings(host.pelt));
        return host.pelt / "data/log/visor";
    }

    // A live host: no scratch marker files are written.
    Host host{false};
};

class ScratchLogHost : public testing::Test {
  protected:
    // A scratch host, whose default destinations are the console.
    Host host{true};
};

TEST_F(LiveHost, VisorSettingsWriteTwoFiles) {
    const LogSettings settings = visor_settings(host.pelt);
    // Enabling creates today's warn and error files at once, before any record is written.
    base::log::enable_log(settings);
    const Date today = base::log::utc_today();
    const fs::path warn = host.pelt / "data/log/visor/warn" / base::log::date_text(today);
    const fs::path error = host.pelt / "data/log/visor/error" / base::log::date_text(today);
    EXPECT_TRUE(fs::exists(warn));
    EXPECT_TRUE(fs::exists(error));
    EXPECT_EQ(fs::file_size(warn), 0u);

    {
        // mut is kept in its own block, so it is gone before the records below are logged.
        const auto mut = base::C().mut_constants(std::nullopt);
        ASSERT_TRUE(mut->log_handle.has_value());
        const auto& handle = *mut->log_handle;
        EXPECT_EQ(handle.settings, settings);
        EXPECT_EQ(handle.date, today);
        EXPECT_TRUE(handle.error_throttler.has_value());
        EXPECT_TRUE(handle.warn_throttler.has_value());
        EXPECT_EQ(mut->log_settings.val, settings);
        // Each enable_log call is counted under its own key.
        EXPECT_EQ(mut->access_counts.at("enable_log"), 1u);
        const auto appenders = base::log::appenders(*handle.config);
        // 24 appenders, an error and a warn appender for each of the twelve modules, named by
        // module in module order.
        ASSERT_EQ(appenders.size(), 24u);
        EXPECT_EQ(appenders[0].first, "err_appender_base");
        EXPECT_EQ(appenders[1].first, "warn_appender_base");
        EXPECT_EQ(appenders[23].first, "warn_appender_eth_rpc");
        std::set<std::string> files;
        for (const auto& [name, dest] : appenders) {
            ASSERT_TRUE(dest.file.has_value()) << name << " writes to the console";
            files.insert(*dest.file);
        }
        // With custom_dir set, every appender writes to one of just two files.
        EXPECT_EQ(files, (std::set<std::string>{warn.string(), error.string()}));
    }

    // The module level passes warnings and errors; the error appender only errors.
    log_at("trade", spdlog::level::info, "info record");
    log_at("trade", spdlog::level::warn, "warn record");
    log_at("net_utils", spdlog::level::err, "error record");
    // The Warn level drops the info record; the warn file gets both the warn and the error record,
    // and the error file only the error.
    const auto warn_lines = lines_of(warn);
    const auto error_lines = lines_of(error);
    ASSERT_EQ(warn_lines.size(), 2u) << slurp(warn);
    ASSERT_EQ(error_lines.size(), 1u) << slurp(error);
    EXPECT_TRUE(qv_test::full_match(warn_lines[0], line_form)) << warn_lines[0];
    EXPECT_THAT(warn_lines[0], HasSubstr(" WARN base/tests/log_handle_test.cpp:"));
    EXPECT_THAT(warn_lines[0], testing::EndsWith(" >>> warn record"));
    EXPECT_THAT(warn_lines[1], testing::EndsWith(" >>> error record"));
    EXPECT_TRUE(qv_test::full_match(error_lines[0], line_form)) << error_lines[0];
    EXPECT_THAT(error_lines[0], HasSubstr(" ERROR base/tests/log_handle_test.cpp:"));
}

TEST_F(LiveHost, DefaultSettingsUseTheGroupLayout) {
    // nullopt makes enable_log use default_log_settings, which on a live host spread modules over
    // the trade and infra group directories.
    base::log::enable_log(std::nullopt);
    const std::string day = base::log::date_text(base::log::utc_today());
    for (const char* rel : {"trade/error/", "trade/warn/", "infra/error/", "infra/warn/"})
        EXPECT_TRUE(fs::exists(host.pelt / "data/log" / (rel + day))) << rel;
    const auto mut = base::C().mut_constants(std::nullopt);
    EXPECT_EQ(mut->log_handle->settings, base::log::default_log_settings());
    EXPECT_TRUE(mut->log_handle->settings.throttle);
    EXPECT_EQ(mut->log_handle->settings.file_mb_limit, 500u);
    EXPECT_EQ(mut->log_handle->settings.n_overflow_files, 10u);
}

TEST_F(LiveHost, ExplicitFileIsRefused) {
    // An explicit stdout file on a live host aborts in the same destinations assertion as the
    // direct test.
    LogSettings s;
    s.stdout_fln = (host.home / "out.log").string();
    EXPECT_EXIT(base::log::enable_log(s), KilledBySignal(SIGABRT),
                HasSubstr("assertion failed: !is_live\n"));
}

// A repeated enable with equal settings is accepted; different ones abort, and the message prints
// the held settings with diag.
TEST_F(LiveHost, SecondEnableMustBringTheSameSettings) {
    const LogSettings settings = visor_settings(host.pelt);
    base::log::enable_log(settings);
    base::log::enable_log(settings);
    EXPECT_EQ(base::C().mut_constants(std::nullopt)->log_settings.val, settings);
    LogSettings other = settings;
    other.n_overflow_files = 5;
    EXPECT_EXIT(base::log::enable_log(other), KilledBySignal(SIGABRT),
                HasSubstr("handle.settings == log_settings -> false\n[handle.settings: "
                          "LogSettings { level: Warn, err_fln: None, stdout_fln: None, throttle: "
                          "true, log_to_stdout: false, file_mb_limit: 100, n_overflow_files: 100"));
}

// With file_mb_limit 0 each record rolls its file: "first" goes to _overflow0, then is pushed to
// _overflow1 by "second", then dropped when "third" arrives, leaving the warn file empty.
TEST_F(LiveHost, RollOverThroughTheConfiguration) {
    LogSettings s = visor_settings(host.pelt);
    s.file_mb_limit = 0;  // every record rolls its file
    s.n_overflow_files = 2;
    base::log::enable_log(s);
    const fs::path warn =
        host.pelt / "data/log/visor/warn" / base::log::date_text(base::log::utc_today());
    for (const char* msg : {"first", "second", "third"}) log_at("base", spdlog::level::warn, msg);
    EXPECT_EQ(fs::file_size(warn), 0u);
    EXPECT_THAT(slurp(warn.string() + "_overflow0"), testing::EndsWith(">>> third\n"));
    EXPECT_THAT(slurp(warn.string() + "_overflow1"), testing::EndsWith(">>> second\n"));
    EXPECT_FALSE(fs::exists(warn.string() + "_overflow2"));
}

// Twelve threads, one per module, each write 300 warn records into the one shared warn file; 3600
// lines that each match the whole pattern show that no line was split or mixed with another.
TEST_F(LiveHost, SharedFileKeepsEveryLineWhole) {
    base::log::enable_log(visor_settings(host.pelt));
    const fs::path warn =
        host.pelt / "data/log/visor/warn" / base::log::date_text(base::log::utc_today());
    constexpr int per_thread = 300;
    std::vector<std::thread> threads;
    for (const auto& m : base::log::modules()) {
        threads.emplace_back([name = std::string(m.name)] {
            const auto logger = spdlog::get(name);
            for (int i = 0; i < per_thread; ++i)
                logger->log(spdlog::source_loc{__FILE__, __LINE__, ""}, spdlog::level::warn,
                            fmt::format("record {} from {}", i, name));
        });
    }
    for (auto& t : threads) t.join();
    const auto lines = lines_of(warn);
    EXPECT_EQ(lines.size(), per_thread * base::log::modules().size());
    const std::string whole = R"(.* WARN .*:[0-9]+ >>> record [0-9]+ from [a-z_0-9]+)";
    for (const auto& line : lines) ASSERT_TRUE(qv_test::full_match(line, whole)) << line;
}

TEST_F(LiveHost, NewDateSwitchesTheFiles) {
    const fs::path dir = enable_visor_log();
    const Date today = base::log::utc_today();
    const Date next = tomorrow(today);
    // Rolling on the current date changes nothing and creates no new file.
    base::log::roll_if_new_day_on(today);
    EXPECT_FALSE(fs::exists(dir / "warn" / base::log::date_text(next)));

    base::log::roll_if_new_day_on(next);
    EXPECT_TRUE(fs::exists(dir / "warn" / base::log::date_text(next)));
    EXPECT_TRUE(fs::exists(dir / "error" / base::log::date_text(next)));
    log_at("base", spdlog::level::err, "after midnight");
    // Nothing was logged before the switch, so today's warn file stays empty; the error record
    // reaches both of the new day's files.
    EXPECT_EQ(fs::file_size(dir / "warn" / base::log::date_text(today)), 0u);
    EXPECT_EQ(lines_of(dir / "warn" / base::log::date_text(next)).size(), 1u);
    EXPECT_EQ(lines_of(dir / "error" / base::log::date_text(next)).size(), 1u);
    EXPECT_EQ(base::C().mut_constants(std::nullopt)->log_handle->date, next);
}

// A caller that read the date before another switched at midnight must not carry the files back.
TEST_F(LiveHost, DateNeverMovesBackwards) {
    const fs::path dir = enable_visor_log();
    const Date today = base::log::utc_today();
    const Date next = tomorrow(today);
    base::log::roll_if_new_day_on(next);
    // Today's file is removed so that any reopening by the later call would show up as a recreated
    // file.
    fs::remove(dir / "warn" / base::log::date_text(today));
    // An earlier date than the handle's is ignored: neither the date nor the files go back.
    base::log::roll_if_new_day_on(today);
    EXPECT_EQ(base::C().mut_constants(std::nullopt)->log_handle->date, next);
    EXPECT_FALSE(fs::exists(dir / "warn" / base::log::date_text(today)));
    log_at("base", spdlog::level::warn, "still tomorrow");
    EXPECT_EQ(lines_of(dir / "warn" / base::log::date_text(next)).size(), 1u);
}

// A day switch on a disk that refuses the new files is told on standard error, once; the visor
// goes on.
TEST_F(LiveHost, DaySwitchOnAReadOnlyDiskGoesOn) {
    const fs::path dir = enable_visor_log();
    const Date next = tomorrow(base::log::utc_today());
    // Read-only, the visor directory refuses the new day's files, so opening them fails.
    ASSERT_TRUE(qv_test::make_read_only(dir));
    qv_test::FdCapture err(STDERR_FILENO, host.home / "stderr.txt");
    base::log::roll_if_new_day_on(next);
    log_at("base", spdlog::level::err, "lost");
    // A second failed switch and a record in between still leave one line on standard error, and
    // the handle's date reaches the last requested day although its files could not be opened.
    base::log::roll_if_new_day_on(tomorrow(next));
    const std::string text = err.text();
    qv_test::make_writable(dir);
    EXPECT_THAT(text, HasSubstr("log roll-over of \"" + (dir / "error").string()));
    EXPECT_THAT(text, HasSubstr("failed: open: "));
    std::size_t lines = 0;
    for (const char c : text) lines += c == '\n';
    EXPECT_EQ(lines, 1u) << text;
    EXPECT_EQ(base::C().mut_constants(std::nullopt)->log_handle->date, tomorrow(next));
}

// Each upkeep call counts once on the warn throttler and never on the error throttler: two calls
// give 2 and 0.
TEST_F(LiveHost, UpkeepChecksTheWarnThrottlerOnce) {
    base::log::enable_log(visor_settings(host.pelt));
    base::log::upkeep();
    base::log::upkeep();
    const auto mut = base::C().mut_constants(std::nullopt);
    EXPECT_EQ(mut->log_handle->warn_throttler->count, 2u);
    EXPECT_EQ(mut->log_handle->error_throttler->count, 0u);
}

// With throttle off no throttler is built, and upkeep still runs without one.
TEST_F(LiveHost, WithoutThrottleThereAreNoThrottlers) {
    LogSettings s = visor_settings(host.pelt);
    s.throttle = false;
    base::log::enable_log(s);
    base::log::upkeep();
    const auto mut = base::C().mut_constants(std::nullopt);
    EXPECT_FALSE(mut->log_handle->warn_throttler.has_value());
    EXPECT_FALSE(mut->log_handle->error_throttler.has_value());
}

TEST(LogUpkeep, DoesNothingBeforeLoggingIsEnabled) {
    // A host whose constants cannot even be built: the upkeep must not touch them.
    Host host(false);
    // static_config is written without an aws_name file, so building the constants aborts, which
    // the last check shows.
    put(host.pelt / "code" / "static_config", R"({"aws_name": "FBinPerp"})");
    // None of these calls may build the constants or create data: logging was never enabled.
    base::log::upkeep();
    base::log::roll_if_new_day();
    base::log::roll_if_new_day_on(tomorrow(base::log::utc_today()));
    EXPECT_FALSE(fs::exists(host.pelt / "data"));
    EXPECT_EXIT((void)base::C(), KilledBySignal(SIGABRT), HasSubstr("missing aws_name file"));
}

TEST_F(ScratchLogHost, DefaultSettingsGoToTheConsole) {
    // On a scratch host the defaults send every appender to the console, and no data directory is
    // created.
    base::log::enable_log(std::nullopt);
    {
        const auto mut = base::C().mut_constants(std::nullopt);
        for (const auto& [name, dest] : base::log::appenders(*mut->log_handle->config))
            EXPECT_FALSE(dest.file.has_value()) << name;
    }
    // Standard output is captured only after the appender check, so the capture holds just the one
    // record.
    FdCapture out(STDOUT_FILENO, host.home / "stdout");
    log_at("db", spdlog::level::warn, "to the console");
    const std::string text = out.text();
    EXPECT_TRUE(qv_test::full_match(text, ".* WARN .* >>> to the console\n")) << text;
    EXPECT_FALSE(fs::exists(host.pelt / "data"));
}

// On a scratch host an explicit error file keeps its place across the day switch, and so does the
// warn file under the custom directory: no new day's file is made, yet the handle's date still
// advances.
TEST_F(ScratchLogHost, ExplicitErrorFileKeepsItsFilesAtMidnight) {
    LogSettings s = visor_settings(host.pelt);
    s.err_fln = (host.home / "err.log").string();
    base::log::enable_log(s);
    const Date today = base::log::utc_today();
    const Date next = tomorrow(today);
    base::log::roll_if_new_day_on(next);
    EXPECT_FALSE(fs::exists(host.pelt / "data/log/visor/warn" / base::log::date_text(next)));
    log_at("base", spdlog::level::err, "still here");
    EXPECT_EQ(lines_of(host.home / "err.log").size(), 1u);
    // The error record also reaches today's warn file, since the Warn level passes errors too.
    EXPECT_EQ(lines_of(host.pelt / "data/log/visor/warn" / base::log::date_text(today)).size(), 1u);
    EXPECT_EQ(base::C().mut_constants(std::nullopt)->log_handle->date, next);
}

// _backup0 and _backup1 already exist, so the error file takes _backup2 and the existing backups
// are left as they were. Each rename is reported as one "renamed a -> b" line on standard error.
TEST_F(LiveHost, BackupTakesTheNextFreeSuffix) {
    const fs::path dir = host.pelt / "data/log/visor";
    const std::string day = base::log::date_text(jan9);
    const std::string error = (dir / "error" / day).string();
    const std::string warn = (dir / "warn" / day).string();
    put(error, "earlier run\n");
    put(error + "_backup0", "zero");
    put(error + "_backup1", "one");
    // An empty warn file is not backed up: it stays in place with no _backup0.
    put(warn, "");
    FdCapture err(STDERR_FILENO, host.home / "stderr");
    base::log::backup_logs_on("visor", jan9);
    EXPECT_EQ(err.text(), "renamed " + error + " -> " + error + "_backup2\n");
    EXPECT_FALSE(fs::exists(error));
    EXPECT_EQ(slurp(error + "_backup2"), "earlier run\n");
    EXPECT_EQ(slurp(error + "_backup0"), "zero");
    EXPECT_TRUE(fs::exists(warn));
    EXPECT_FALSE(fs::exists(warn + "_backup0"));
}

TEST_F(LiveHost, BackupOfToday) {
    const std::string warn =
        (host.pelt / "data/log/visor/warn" / base::log::date_text(base::log::utc_today())).string();
    put(warn, "x");
    FdCapture err(STDERR_FILENO, host.home / "stderr");
    // backup_logs works on today's date; with no earlier backup the file takes _backup0.
    base::log::backup_logs("visor");
    EXPECT_EQ(err.text(), "renamed " + warn + " -> " + warn + "_backup0\n");
}

}  // namespace
