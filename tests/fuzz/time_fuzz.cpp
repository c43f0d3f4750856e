// The date-time reader on any text: a time exactly when the text is a valid calendar date and
// time of day in the fixed form, with the fields the text names, and its ISO form reads back the
// same time. The JSON reader of a time takes any value and either gives the time or throws.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "time.hpp"

namespace {

bool leap(long y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int digit_run(std::string_view s, std::size_t pos, std::size_t n) {
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

struct Fields {
    long year;
    int month, day, hour, minute, second;
    std::uint32_t nanos;
};

std::optional<Fields> expected(std::string_view s) {
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    Fields f{digit_run(s, 0, 4),
             digit_run(s, 5, 2),
             digit_run(s, 8, 2),
             digit_run(s, 11, 2),
             digit_run(s, 14, 2),
             digit_run(s, 17, 2),
             0};
    if (f.year < 0 || f.month < 1 || f.month > 12 || f.day < 1 || f.hour < 0 || f.hour > 23 ||
        f.minute < 0 || f.minute > 59 || f.second < 0 || f.second > 59)
        return std::nullopt;
    static constexpr int k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int month_days = k_days[f.month - 1] + (f.month == 2 && leap(f.year) ? 1 : 0);
    if (f.day > month_days) return std::nullopt;
    if (s.size() > 19) {
        const std::size_t n = s.size() - 20;
        if (s[19] != '.' || n < 1 || n > 9) return std::nullopt;
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 9; ++i) {
            const int d = i < n ? digit_run(s, 20 + i, 1) : 0;
            if (d < 0) return std::nullopt;
            v = v * 10 + static_cast<std::uint32_t>(d);
        }
        f.nanos = v;
    }
    return f;
}

// Days from 1970-01-01 to a civil date, counted by whole years and months.
std::int64_t days_from_epoch(long y, int m, int d) {
    std::int64_t days = 0;
    for (long yy = 1970; yy < y; ++yy) days += leap(yy) ? 366 : 365;
    for (long yy = y; yy < 1970; ++yy) days -= leap(yy) ? 366 : 365;
    static constexpr int k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int mm = 1; mm < m; ++mm) days += k_days[mm - 1] + (mm == 2 && leap(y) ? 1 : 0);
    return days + d - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto got = base::Time::parse_iso(text);
    const auto want = expected(text);
    FUZZ_CHECK(got.has_value() == want.has_value(), fuzz::shown(text));
    if (got) {
        const std::int64_t secs = days_from_epoch(want->year, want->month, want->day) * 86400 +
                                  std::int64_t{want->hour} * 3600 +
                                  std::int64_t{want->minute} * 60 + want->second;
        FUZZ_CHECK(got->unix_secs() == secs && got->nanos() == want->nanos,
                   fuzz::shown(text) + " -> " + got->iso());
        const auto again = base::Time::parse_iso(got->iso());
        FUZZ_CHECK(again && *again == *got, fuzz::shown(text) + " -> " + got->iso());
        // The text form is the ISO form with a space for the "T".
        std::string iso = got->text();
        FUZZ_CHECK(iso.size() > 10 && iso[10] == ' ', got->text());
        iso[10] = 'T';
        FUZZ_CHECK(iso == got->iso(), got->text());
    }

    // The JSON form: the input taken as a JSON document, then as a time.
    const auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
    if (doc.is_discarded()) return 0;
    try {
        const base::Time t = doc.get<base::Time>();
        FUZZ_CHECK(doc.is_string() && base::Time::parse_iso(doc.get<std::string>()) == t,
                   fuzz::shown(text));
    } catch (const nlohmann::json::exception&) {
        FUZZ_CHECK(!doc.is_string() || !base::Time::parse_iso(doc.get<std::string>()),
                   fuzz::shown(text));
    }
    return 0;
}
