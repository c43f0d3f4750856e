/*
 * Builds the spdlog configuration from the settings and installs it. Each module in the fixed
 * table gets one logger with an error sink and a warning sink, and each sink writes to the console
 * or to a size-rolled file. Sinks that name the same path share one RollingFile. enable_log
 * installs the configuration once, under the constants' lock, and records it in the handle
 * together with the date it was built for. roll_if_new_day compares that date with today's UTC
 * date under the same lock, rebuilds and reinstalls the configuration, and then prunes outside the
 * lock. upkeep and roll_if_new_day do nothing until enable_log has set `enabled`.
 */
#include "log/handle.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "c.hpp"
#include "dirs.hpp"
#include "fu.hpp"
#include "io.hpp"
#include "line_count.hpp"
#include "log/rolling_file.hpp"
#include "prune.hpp"
#include "upkeep.hpp"

namespace base::log {

// The loggers are what install registers with spdlog. The appenders keep each sink with its name
// and destination, in creation order, for `appenders` to report.
struct Config {
    struct Appender {
        std::string name;
        Destination destination;
        std::shared_ptr<spdlog::sinks::sink> sink;
    };
    std::vector<Appender> appenders;
    std::vector<std::shared_ptr<spdlog::logger>> loggers;
};

namespace {

// Set once a handle is installed; lets the upkeep stay away from the constants before that.
std::atomic<bool> enabled{false};

// Used by LogSettings::diag; "?" is returned only for a value outside the four enumerators.
std::string_view level_text(Level level) {
    switch (level) {
        case Level::Error:
            return "Error";
        case Level::Warn:
            return "Warn";
        case Level::Info:
            return "Info";
        case Level::Debug:
            return "Debug";
    }
    return "?";
}

// A value outside the enum falls back to spdlog's warn level.
spdlog::level::level_enum framework_level(Level level) {
    switch (level) {
        case Level::Error:
            return spdlog::level::err;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Info:
            return spdlog::level::info;
        case Level::Debug:
            return spdlog::level::debug;
    }
    return spdlog::level::warn;
}

// The record's level in capitals, as the line pattern shows it.
class UpperLevel final : public spdlog::custom_flag_formatter {
  public:
    // Both err and critical print ERROR; off, the only other spdlog level, prints OFF.
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
                name = "TRACE";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = "INFO";
                break;
            case spdlog::level::warn:
                name = "WARN";
                break;
            case spdlog::level::err:
            case spdlog::level::critical:
                name = "ERROR";
                break;
            default:
                name = "OFF";
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // The flag holds no state, so a clone is simply a fresh instance.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<UpperLevel>();
    }
};

// Local date and time with nine fractional digits, level, source file and line, message.
std::unique_ptr<spdlog::formatter> line_pattern() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // '*' is the UpperLevel flag registered just before; %F gives nanoseconds, %g the source file
    // path and %# the source line.
    formatter->add_flag<UpperLevel>('*').set_pattern("%Y-%m-%d %H:%M:%S.%F %* %g:%# >>> %v");
    return formatter;
}

// Converts megabytes to bytes, saturating: 500 gives 524288000. A product that overflows 64 bits
// becomes the maximum, so a file's size can never exceed it and the file never rolls.
std::uint64_t limit_bytes(std::uint64_t file_mb_limit) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(file_mb_limit, std::uint64_t{1024} * 1024, &bytes))
        return std::numeric_limits<std::uint64_t>::max();
    return bytes;
}

// Every name is checked before any logger is registered. A leftover logger of the same name
// therefore stops the process rather than being silently replaced.
void install(const Config& config) {
    for (const auto& logger : config.loggers) {
        if (spdlog::get(logger->name()) != nullptr)
            fatal_plain(
                fmt::format("log setup: a logging configuration is already installed "
                            "(logger {:?} exists)",
                            logger->name()));
    }
    for (const auto& logger : config.loggers) spdlog::register_logger(logger);
    // The root passes nothing and has no appenders.
    auto root = std::make_shared<spdlog::logger>("");
    // The default logger is turned off, so records sent to it go nowhere.
    root->set_level(spdlog::level::off);
    spdlog::set_default_logger(std::move(root));
}

void replace(const Config& old_config, const Config& new_config) {
    // The old names must be dropped first; otherwise install would find them and stop.
    for (const auto& logger : old_config.loggers) spdlog::drop(logger->name());
    install(new_config);
}

// Throttlers exist only when the settings ask for throttling. The configuration is installed
// before the handle is returned to be stored.
LogHandle make_handle(const LogSettings& settings, Date today) {
    LogHandle handle{.settings = settings,
                     .error_throttler = std::nullopt,
                     .warn_throttler = std::nullopt,
                     .config = build_config(settings, today),
                     .date = today};
    if (settings.throttle) {
        handle.error_throttler.emplace();
        handle.warn_throttler.emplace();
    }
    install(*handle.config);
    return handle;
}

}  // namespace

std::string LogSettings::diag() const {
    return fmt::format(
        "LogSettings {{ level: {}, err_fln: {}, stdout_fln: {}, throttle: {}, log_to_stdout: {}, "
        "file_mb_limit: {}, n_overflow_files: {}, custom_dir: {} }}",
        level_text(level), base::diag(err_fln), base::diag(stdout_fln), throttle, log_to_stdout,
        file_mb_limit, n_overflow_files, base::diag(custom_dir));
}

LogSettings default_log_settings() {
    // Throttling is on by default only in build mode 2.
    return LogSettings{.level = Level::Warn,
                       .err_fln = std::nullopt,
                       .stdout_fln = std::nullopt,
                       .throttle = build_mode().mode == 2,
                       .log_to_stdout = false,
                       .file_mb_limit = 500,
                       .n_overflow_files = 10,
                       .custom_dir = std::nullopt};
}

Date utc_today() {
    const auto now = std::chrono::system_clock::now();
    // Flooring system_clock to whole days gives the UTC calendar date, not the local one.
    return Date{std::chrono::floor<std::chrono::days>(now)};
}

std::string date_text(Date date) {
    return fmt::format("{:04}{:02}{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

const std::vector<Module>& modules() {
    // The table order is the configuration order. Only "trade" has a group of its own.
    static const std::vector<Module> table{
        {"base", "infra"},       {"infra", "infra"},     {"live", "infra"}, {"nexus", "infra"},
        {"trade", "trade"},      {"nn", "infra"},        {"l1", "infra"},   {"node", "infra"},
        {"peripheral", "infra"}, {"net_utils", "infra"}, {"db", "infra"},   {"eth_rpc", "infra"}};
    return table;
}

std::vector<ModuleDestinations> destinations(const LogSettings& settings, Date date, bool is_live,
                                             std::string_view pelt_dir) {
    // The console is used only off a live host, or when log_to_stdout asks for it.
    const bool console_allowed = !is_live || settings.log_to_stdout;
    const std::string day = date_text(date);
    const auto destination = [&](const Module& module, std::string_view kind,
                                 const std::optional<std::string>& explicit_fln) -> Destination {
        // An explicit file name applies to every module alike, so all modules share that file.
        if (explicit_fln) {
            if (is_live) fatal_plain("assertion failed: !is_live");
            return {*explicit_fln};
        }
        // No module group appears in this path. For example, custom_dir "/tmp/x", kind "error" and
        // day "20250109" give "/tmp/x/error/20250109", shared by all modules.
        if (settings.custom_dir) return {fmt::format("{}/{}/{}", *settings.custom_dir, kind, day)};
        if (console_allowed) return {std::nullopt};
        // For example "<pelt>/data/log/infra/warn/20250109". Every module of a group shares it, so
        // eleven of the twelve modules write to the same infra files.
        return {fmt::format("{}/data/log/{}/{}/{}", pelt_dir, module.group, kind, day)};
    };
    std::vector<ModuleDestinations> out;
    for (const Module& module : modules()) {
        out.push_back({std::string(module.name), std::string(module.group),
                       destination(module, "error", settings.err_fln),
                       destination(module, "warn", settings.stdout_fln)});
    }
    return out;
}

std::shared_ptr<Config> build_config(const LogSettings& settings, Date date,
                                     OpenFailure on_failure) {
    auto config = std::make_shared<Config>();
    std::map<std::string, std::shared_ptr<RollingFile>> files;
    // The map is keyed by path and lives for one build, so all sinks naming a path share one
    // RollingFile and its lock. Each sink is still a separate object.
    const auto make_sink =
        [&](const Destination& destination) -> std::shared_ptr<spdlog::sinks::sink> {
        if (!destination.file) return std::make_shared<spdlog::sinks::stdout_sink_mt>();
        auto& file = files[*destination.file];
        if (!file)
            file = std::make_shared<RollingFile>(
                *destination.file, limit_bytes(settings.file_mb_limit), settings.n_overflow_files,
                on_failure == OpenFailure::Stop);
        return std::make_shared<RollingFileSink>(file);
    };
    for (const ModuleDestinations& module : destinations(settings, date, is_live(), pelt_dir())) {
        auto err_sink = make_sink(module.error);
        // The error sink passes only err and critical records. The warning sink passes whatever
        // the logger's level lets through, so an error record is written by both sinks.
        err_sink->set_level(spdlog::level::err);
        err_sink->set_formatter(line_pattern());
        auto warn_sink = make_sink(module.warn);
        warn_sink->set_level(spdlog::level::trace);
        warn_sink->set_formatter(line_pattern());
        config->appenders.push_back({"err_appender_" + module.module, module.error, err_sink});
        config->appenders.push_back({"warn_appender_" + module.module, module.warn, warn_sink});
        auto logger = std::make_shared<spdlog::logger>(
            module.module, spdlog::sinks_init_list{err_sink, warn_sink});
        logger->set_level(framework_level(settings.level));
        // Every record is flushed at once; RollingFileSink's flush does nothing because it writes
        // each record straight to the file.
        logger->flush_on(spdlog::level::trace);
        config->loggers.push_back(std::move(logger));
    }
    return config;
}

std::vector<std::pair<std::string, Destination>> appenders(const Config& config) {
    std::vector<std::pair<std::string, Destination>> out;
    out.reserve(config.appenders.size());
    for (const auto& appender : config.appenders)
        out.emplace_back(appender.name, appender.destination);
    return out;
}

void enable_log(std::optional<LogSettings> settings) {
    // A second call must bring equal settings: expect_b compares them with those stored in the
    // handle.
    const LogSettings log_settings = settings ? std::move(*settings) : default_log_settings();
    // The build mode asks for the host type, which on a scratch host takes the lock itself:
    // settle it before taking the lock here.
    (void)is_live();
    auto mut = C().mut_constants("enable_log");
    if (!mut->log_handle) {
        mut->log_handle.emplace(make_handle(log_settings, utc_today()));
    } else {
        const LogHandle& handle = *mut->log_handle;
        expect_b(handle.settings == log_settings, handle.settings, log_settings);
    }
    mut->log_settings.set(log_settings);
    // The release store pairs with the acquire loads in upkeep and roll_if_new_day. It comes after
    // the handle is stored, so a thread that sees true also finds the handle.
    enabled.store(true, std::memory_order_release);
    base::set_upkeep(&upkeep);
}

void backup_logs(std::string_view program) {
    backup_logs_on(program, utc_today());
}

// Missing or empty files are skipped. Otherwise the first free index is taken: if "_backup0" and
// "_backup1" exist, the file becomes "_backup2".
void backup_logs_on(std::string_view program, Date today) {
    for (const std::string_view kind : {"error", "warn"}) {
        const std::string path =
            fmt::format("{}/data/log/{}/{}/{}", pelt_dir(), program, kind, date_text(today));
        if (!fu::file_exists(path) || fu::read_file_to_string(path).empty()) continue;
        std::uint64_t j = 0;
        while (fu::file_exists(fmt::format("{}_backup{}", path, j))) ++j;
        const std::string backup = fmt::format("{}_backup{}", path, j);
        fu::mv(path, backup);
        write_stderr(fmt::format("renamed {} -> {}\n", path, backup));
    }
}

void roll_if_new_day() {
    roll_if_new_day_at(utc_today);
}

void roll_if_new_day_on(Date today) {
    roll_if_new_day_at([today] { return today; });
}

void roll_if_new_day_at(const std::function<Date()>& today_fn) {
    // Before logging exists there is nothing to switch; a thread that already holds the lock
    // (a file helper deep inside a configuration build) must not take it again.
    if (!enabled.load(std::memory_order_acquire) || mut_constants_held_here()) return;
    bool switched = false;
    {
        auto mut = C().mut_constants(std::nullopt);
        // The date is read under the lock: a caller that read it before another thread switched
        // at midnight would otherwise carry the files back a day.
        const Date today = today_fn();
        // A date that is not later returns with `switched` false, so nothing is rebuilt or pruned
        // and the date never moves back.
        if (!mut->log_handle || mut->log_handle->date >= today) return;
        LogHandle& handle = *mut->log_handle;
        handle.date = today;
        switched = true;
        // With an explicit error file the date still advances and pruning still runs, but the same
        // files are kept.
        if (!handle.settings.err_fln) {
            // Report rather than Stop: a file that cannot be opened at midnight drops that file's
            // records instead of ending a running process.
            auto config = build_config(handle.settings, today, OpenFailure::Report);
            replace(*handle.config, *config);
            // Assigning the new configuration releases the handle's reference to the old one,
            // whose loggers spdlog no longer holds.
            handle.config = std::move(config);
        }
    }
    // Outside the lock: pruning works on files through the file helpers.
    if (switched) prune_files();
}

void report_once(std::string_view cause, std::string_view text) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> seen;
    {
        const std::lock_guard lock(mutex);
        // Only the first insertion of a cause writes. The write happens after the mutex is
        // released, so a slow standard error holds up no other reporter.
        if (!seen.emplace(cause).second) return;
    }
    write_stderr(std::string(text) + "\n");
}

void upkeep() {
    if (!enabled.load(std::memory_order_acquire) || mut_constants_held_here()) return;
    roll_if_new_day();
    // The lock is taken again here because roll_if_new_day released it. Only the warning throttler
    // is checked.
    auto mut = C().mut_constants(std::nullopt);
    if (mut->log_handle && mut->log_handle->warn_throttler)
        mut->log_handle->warn_throttler->check();
}

}  // namespace base::log
