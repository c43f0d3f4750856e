#pragma once
// Log setup: module loggers and their files, the daily switch, the start-up backup.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/throttler.hpp"

namespace base::log {

enum class Level : std::uint8_t { Error, Warn, Info, Debug };

struct LogSettings {
    Level level = Level::Warn;
    std::optional<std::string> err_fln;
    std::optional<std::string> stdout_fln;
    bool throttle = true;
    bool log_to_stdout = false;
    std::uint64_t file_mb_limit = 500;
    std::uint32_t n_overflow_files = 10;
    std::optional<std::string> custom_dir;

    bool operator==(const LogSettings&) const = default;
    // Members in declaration order, as failure texts show them.
    std::string diag() const;
};

// What `enable_log` uses when it is given no settings; `throttle` follows the build mode.
LogSettings default_log_settings();

using Date = std::chrono::year_month_day;
Date utc_today();
// "20250109"
std::string date_text(Date date);

// Where one appender writes: a file, or the console (standard output) when `file` is absent.
struct Destination {
    std::optional<std::string> file;
    bool operator==(const Destination&) const = default;
};

struct ModuleDestinations {
    std::string module;
    std::string group;
    Destination error;
    Destination warn;
};

// The twelve module loggers, in configuration order, with their groups. All are installed
// although this program writes to few of them: the configuration, its files and the day
// switch are the same for every program of the host, and a logger looked up by name always
// exists.
struct Module {
    std::string_view name;
    std::string_view group;
};
const std::vector<Module>& modules();

// Where each module's error and warning records go; an explicit file on a live host is a
// fatal stop.
std::vector<ModuleDestinations> destinations(const LogSettings& settings, Date date, bool is_live,
                                             std::string_view pelt_dir);

// The framework's loggers and appenders built from one set of settings and one date.
struct Config;
// A file that cannot be opened is a fatal stop at start-up; at a day switch it is reported
// (`report_once`) and its records are dropped.
enum class OpenFailure { Stop, Report };
std::shared_ptr<Config> build_config(const LogSettings& settings, Date date,
                                     OpenFailure on_failure = OpenFailure::Stop);
// The appenders' names and destinations of a configuration, in creation order.
std::vector<std::pair<std::string, Destination>> appenders(const Config& config);

struct LogHandle {
    LogSettings settings;
    std::optional<Throttler> error_throttler;
    std::optional<Throttler> warn_throttler;
    std::shared_ptr<Config> config;  // the installed configuration
    Date date;                       // the UTC date the configuration was built for
};

// Installs logging once per process and records the settings; a second call must bring the
// same settings.
void enable_log(std::optional<LogSettings> settings);

// Moves aside the current day's non-empty log files of an earlier run of `program`.
void backup_logs(std::string_view program);
void backup_logs_on(std::string_view program, Date today);

// Switches the log files to the new date when the UTC date has moved forward (never back),
// then prunes the files that pile up (`prune_files`).
void roll_if_new_day();
void roll_if_new_day_on(Date today);
// The same with the date read by `today` while the lock is held.
void roll_if_new_day_at(const std::function<Date()>& today);

// A bookkeeping write that failed (log roll-over, the alert ignore list): `text` and a line end
// go to standard error the first time `cause` is seen in this process; the caller goes on.
void report_once(std::string_view cause, std::string_view text);

// What every place that would emit a log record does: the daily switch and one throttler check.
// Does nothing before logging is enabled.
void upkeep();

}  // namespace base::log
