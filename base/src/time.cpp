/*
 * Turns a second count plus nanoseconds into UTC calendar text and back, and does the arithmetic
 * and JSON conversion for Time and the event-rate Belt. Calendar fields come from civil, which
 * splits seconds into a day number and a time of day and lets std::chrono supply the date. form
 * and format build text from those fields, and parse_iso reads the ISO form back. Differences go
 * through sub, which reports a negative result by the caller's NegClip policy and then gives zero.
 */
#include "time.hpp"

#include <chrono>
#include <ctime>

#include <nlohmann/json.hpp>

#include "upkeep.hpp"

namespace base {

namespace {
constexpr std::int64_t k_secs_per_day = 86400;

struct Civil {
    int year;
    unsigned month, day, hour, minute, second;
};

// Floor division keeps the time of day in 0 to 86399 before the epoch: -1 gives days 0 and rem -1,
// then rem 86399 and days -1, that is 1969-12-31 23:59:59.
Civil civil(std::int64_t unix_secs) {
    std::int64_t days = unix_secs / k_secs_per_day;
    std::int64_t rem = unix_secs % k_secs_per_day;
    if (rem < 0) {
        rem += k_secs_per_day;
        --days;
    }
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    return {static_cast<int>(ymd.year()),           static_cast<unsigned>(ymd.month()),
            static_cast<unsigned>(ymd.day()),       static_cast<unsigned>(rem / 3600),
            static_cast<unsigned>(rem % 3600 / 60), static_cast<unsigned>(rem % 60)};
}

// ".123", ".123456", ".123456789" or nothing: the fewest of 3, 6, 9 digits that are exact.
std::string fraction(std::uint32_t nanos) {
    if (nanos == 0) return {};
    // 123000000 gives ".123", 123456000 gives ".123456", and 5 gives ".000000005".
    if (nanos % 1000000 == 0) return fmt::format(".{:03}", nanos / 1000000);
    if (nanos % 1000 == 0) return fmt::format(".{:06}", nanos / 1000);
    return fmt::format(".{:09}", nanos);
}

std::string form(const Time& t, char sep) {
    const Civil c = civil(t.unix_secs());
    return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}{}", c.year, c.month, c.day, sep,
                       c.hour, c.minute, c.second, fraction(t.nanos()));
}

// Reads exactly n decimal digits at pos into out; it is false when the text is too short or a
// non-digit appears, and out may then be partly built.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
}
}  // namespace

Time Time::now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return Time(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

// The same floor split as civil: -1 ns becomes secs -1 and 999999999 nanos, so nanos stay in 0 to
// 999999999.
Time Time::from_unix_nanos(std::int64_t nanos) {
    std::int64_t secs = nanos / 1000000000;
    std::int64_t rem = nanos % 1000000000;
    if (rem < 0) {
        rem += 1000000000;
        --secs;
    }
    return Time(secs, static_cast<std::uint32_t>(rem));
}

std::optional<Time> Time::parse_iso(std::string_view s) {
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    // The year is read before the length check only because digits rejects short text itself; the
    // fixed layout needs 19 characters.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) ||
        s[7] != '-' || !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    std::uint32_t nanos = 0;
    if (s.size() > 19) {
        // Any text after the seconds must be a dot and 1 to 9 digits, scaled up to nanoseconds:
        // ".12" reads 12, then seven multiplications by 10 give 120000000.
        const std::size_t n = s.size() - 20;
        unsigned frac = 0;
        if (s[19] != '.' || n < 1 || n > 9 || !digits(s, 20, n, frac)) return std::nullopt;
        nanos = frac;
        for (std::size_t i = n; i < 9; ++i) nanos *= 10;
    }
    const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(y)},
                                          std::chrono::month{mo}, std::chrono::day{d}};
    // ok() rejects dates such as February 30, and a leap second 60 is refused as well.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
    const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
    return Time(days * k_secs_per_day + std::int64_t{h} * 3600 + std::int64_t{mi} * 60 + se, nanos);
}

std::string Time::text() const {
    return form(*this, ' ');
}
std::string Time::iso() const {
    return form(*this, 'T');
}
std::string Time::diag() const {
    return "Time(" + iso() + ")";
}

// Only the six specifiers are replaced; any other "%x" is copied as it stands, and a lone % at the
// end is kept.
std::string Time::format(std::string_view layout) const {
    const Civil c = civil(secs_);
    std::string out;
    for (std::size_t i = 0; i < layout.size(); ++i) {
        if (layout[i] != '%' || i + 1 == layout.size()) {
            out += layout[i];
            continue;
        }
        switch (layout[++i]) {
            case 'Y':
                out += fmt::format("{:04}", c.year);
                break;
            case 'm':
                out += fmt::format("{:02}", c.month);
                break;
            case 'd':
                out += fmt::format("{:02}", c.day);
                break;
            case 'H':
                out += fmt::format("{:02}", c.hour);
                break;
            case 'M':
                out += fmt::format("{:02}", c.minute);
                break;
            case 'S':
                out += fmt::format("{:02}", c.second);
                break;
            default:
                out += '%', out += layout[i];
        }
    }
    return out;
}

Time Time::plus(Duration d) const {
    const auto add = static_cast<std::int64_t>(d.secs * 1e9);
    std::int64_t secs = secs_ + add / 1000000000;
    std::int64_t nanos = nanos_ + add % 1000000000;
    if (nanos >= 1000000000) {
        nanos -= 1000000000;
        ++secs;
    }
    return Time(secs, static_cast<std::uint32_t>(nanos));
}

Duration Time::sub(const Time& b, NegClip policy) const {
    // Warn does nothing here but run the upkeep hook; Fatal throws with the caller's site and both
    // times; the other modes then yield zero.
    if (*this < b) {
        switch (policy.mode) {
            case NegClip::Mode::Ignore:
                break;
            case NegClip::Mode::Warn:
                upkeep();
                break;
            case NegClip::Mode::Fatal: {
                const std::string file = policy.site.file_name();
                const std::uint32_t line = policy.site.line();
                const std::string additional_debug = "Time Sub " + this->diag() + " " + b.diag();
                throw_msg("NegClip error", file, line, additional_debug);
            }
        }
        return Duration{0.0};
    }
    std::int64_t secs = secs_ - b.secs_;
    std::int64_t nanos = static_cast<std::int64_t>(nanos_) - b.nanos_;
    if (nanos < 0) {
        nanos += 1000000000;
        --secs;
    }
    // The result is whole microseconds, so sub-microsecond parts are dropped, and a difference
    // beyond the int64 microsecond range ends the program.
    std::int64_t micros = 0;
    if (__builtin_mul_overflow(secs, std::int64_t{1000000}, &micros) ||
        __builtin_add_overflow(micros, nanos / 1000, &micros))
        fatal_plain(
            "Time Sub: difference does not fit in i64 microseconds (to_std num_microseconds)");
    return Duration{static_cast<double>(micros) / 1e6};
}

namespace {
template <class Json>
void time_from_json(const Json& j, Time& t) {
    // A non-string is thrown as a type error 302 and unparsable text as an other error 501.
    if (!j.is_string()) throw Json::type_error::create(302, "Time must be a string", &j);
    const auto& text = j.template get_ref<const std::string&>();
    const auto parsed = Time::parse_iso(text);
    if (!parsed)
        throw Json::other_error::create(
            501, "invalid time " + text + " (want YYYY-MM-DDTHH:MM:SS[.f], no zone)", &j);
    t = *parsed;
}
}  // namespace

void to_json(nlohmann::json& j, const Time& t) {
    j = t.iso();
}
void to_json(nlohmann::ordered_json& j, const Time& t) {
    j = t.iso();
}
void from_json(const nlohmann::json& j, Time& t) {
    time_from_json(j, t);
}
void from_json(const nlohmann::ordered_json& j, Time& t) {
    time_from_json(j, t);
}

void Belt::push(Time t) {
    // A clock stepped back must not reorder the belt: hold the newest time instead.
    if (!times_.empty() && t < times_.back()) t = times_.back();
    times_.push_back(t);
    // Beyond capacity the oldest time drops; a capacity of zero leaves the belt always empty.
    if (times_.size() > capacity_) times_.pop_front();
}

std::optional<Duration> Belt::mean_interval(Time now) const {
    if (times_.empty()) return std::nullopt;
    // now is clamped to the newest time so the span is never negative; with now 8 s after the
    // oldest of three times, 8 / 4 gives 2 s.
    if (now < times_.back()) now = times_.back();
    const Duration span = now.sub(times_.front(), NegClip::warn());
    return Duration{span.secs / static_cast<double>(times_.size() + 1)};
}

}  // namespace base
