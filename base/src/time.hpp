#pragma once
// UTC date-time with nanosecond resolution, the one time value of the system.

#include <compare>
#include <cstdint>
#include <deque>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "failure.hpp"

namespace base {

// Seconds, never negative.
struct Duration {
    double secs = 0.0;
    auto operator<=>(const Duration&) const = default;
};

// What a caller wants done with a time difference that came out negative.
struct NegClip {
    enum class Mode { Ignore, Fatal, Warn };
    Mode mode = Mode::Warn;
    std::source_location site = std::source_location::current();

    static NegClip warn(std::source_location s = std::source_location::current()) {
        return {Mode::Warn, s};
    }
    static NegClip fatal(std::source_location s = std::source_location::current()) {
        return {Mode::Fatal, s};
    }
    static NegClip ignore() { return {Mode::Ignore, std::source_location::current()}; }
};

class Time {
  public:
    Time() = default;  // the epoch, "not yet known"
    static Time now();
    static Time from_unix_secs(std::uint32_t secs) { return Time(secs, 0); }
    static Time from_parts(std::int64_t unix_secs, std::uint32_t nanos) {
        return Time(unix_secs, nanos);
    }
    static Time from_unix_nanos(std::int64_t nanos);
    // "YYYY-MM-DDTHH:MM:SS[.f{1,9}]" without zone, read as UTC.
    static std::optional<Time> parse_iso(std::string_view text);

    std::int64_t unix_secs() const { return secs_; }
    std::uint32_t nanos() const { return nanos_; }

    std::string text() const;  // 2025-01-09 06:31:56.123
    std::string iso() const;   // 2025-01-09T06:31:56.123
    std::string diag() const;  // Time(2025-01-09T06:31:56.123)
    // A given strftime-like layout of the date and second (%Y %m %d %H %M %S only).
    std::string format(std::string_view layout) const;

    Time plus_secs(std::int64_t secs) const { return Time(secs_ + secs, nanos_); }
    Time plus(Duration d) const;

    // Seconds from `b` to this time; a negative difference is reported by `policy` and gives 0.
    Duration sub(const Time& b, NegClip policy) const;

    auto operator<=>(const Time&) const = default;

  private:
    Time(std::int64_t secs, std::uint32_t nanos) : secs_(secs), nanos_(nanos) {}
    std::int64_t secs_ = 0;
    std::uint32_t nanos_ = 0;
};

// JSON form: the ISO text. Records are kept in key order, so both document kinds read it.
void to_json(nlohmann::json& j, const Time& t);
void to_json(nlohmann::ordered_json& j, const Time& t);
void from_json(const nlohmann::json& j, Time& t);
void from_json(const nlohmann::ordered_json& j, Time& t);

// The times of the most recent events, oldest first; tells how fast events arrive.
class Belt {
  public:
    explicit Belt(std::size_t capacity) : capacity_(capacity) {}
    void push(Time t);
    // (now - oldest) / (held + 1), or nothing for an empty belt.
    std::optional<Duration> mean_interval(Time now) const;
    std::size_t size() const { return times_.size(); }
    const std::deque<Time>& times() const { return times_; }

  private:
    std::size_t capacity_;
    std::deque<Time> times_;
};

}  // namespace base
