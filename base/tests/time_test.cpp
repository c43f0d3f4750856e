/*
 * Tests base::Time, Duration and Belt: the text, ISO and diagnostic forms, strict ISO parsing,
 * JSON conversion for both nlohmann document kinds, reading the clock, carrying arithmetic,
 * differences clipped to zero under each NegClip policy, and the Belt's bounded window of newest
 * times. Most tests are case tables run in a loop. Every Time is built by at() from whole Unix
 * seconds plus nanoseconds, so expected values can be written as exact parts.
 */
#include "time.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using base::Belt;
using base::Duration;
using base::NegClip;
using base::Time;
using testing::HasSubstr;
using testing::KilledBySignal;

constexpr std::int64_t jan_9_2025 = 1736404316;  // 2025-01-09 06:31:56 UTC

// The seconds may be negative: at(-1) is the last second of 1969.
Time at(std::int64_t secs, std::uint32_t nanos = 0) {
    return Time::from_parts(secs, nanos);
}

TEST(TimeForms, TextIsoAndDiagnostic) {
    struct Case {
        Time time;
        const char* text;
    };
    // Trailing zeros of the fraction are trimmed in groups of three digits, so nanos of 500000000
    // print ".500", 123456000 prints ".123456", and 500 prints ".000000500". Zero nanos print no
    // fraction.
    const Case cases[] = {
        {at(jan_9_2025, 123000000), "2025-01-09 06:31:56.123"},
        {at(jan_9_2025, 500000000), "2025-01-09 06:31:56.500"},
        {at(jan_9_2025, 123456000), "2025-01-09 06:31:56.123456"},
        {at(jan_9_2025, 500), "2025-01-09 06:31:56.000000500"},
        {at(jan_9_2025, 1), "2025-01-09 06:31:56.000000001"},
        {at(jan_9_2025, 0), "2025-01-09 06:31:56"},
        {at(1709251199, 999999999), "2024-02-29 23:59:59.999999999"},
        {Time(), "1970-01-01 00:00:00"},
        {Time::from_unix_secs(0), "1970-01-01 00:00:00"},
        {Time::from_unix_secs(86400), "1970-01-02 00:00:00"},
        {Time::from_unix_secs(UINT32_MAX), "2106-02-07 06:28:15"},
        {at(-1), "1969-12-31 23:59:59"},
    };
    for (const Case& c : cases) {
        // The ISO form differs from the text form only at index 10, the date-time separator: a
        // space in text(), 'T' in iso().
        std::string iso = c.text;
        iso[10] = 'T';
        EXPECT_EQ(c.time.text(), c.text);
        EXPECT_EQ(c.time.iso(), iso);
        EXPECT_EQ(c.time.diag(), "Time(" + iso + ")");
    }
    EXPECT_EQ(Time(), Time::from_unix_secs(0));
    // Only the date and time directives are expanded: the test expects the "%%" in the input to
    // come back as "%%", and no fraction to be printed.
    EXPECT_EQ(at(jan_9_2025, 5).format("%Y%m%d_%H:%M:%S %%"), "20250109_06:31:56 %%");
}

TEST(TimeForms, ParseIsoAcceptsOneToNineFractionDigitsAndNoZone) {
    struct Case {
        const char* text;
        std::optional<Time> time;
    };
    // Accepted only when the separator is 'T', every field has its full width, the date exists
    // (2023 has no Feb 29, April has no 31st), hours are below 24, minutes below 60, and there are
    // no zone, no spaces and 1 to 9 fraction digits. A short fraction is scaled up, so ".1" gives
    // 100000000 nanos.
    const Case cases[] = {
        {"2024-05-01T10:20:30", at(1714558830)},
        {"2024-05-01T10:20:30.1", at(1714558830, 100000000)},
        {"2024-05-01T10:20:30.123456789", at(1714558830, 123456789)},
        {"2024-05-01T10:20:30.000000001", at(1714558830, 1)},
        {"2024-02-29T23:59:59.5", at(1709251199, 500000000)},
        {"2024-05-01T10:20:30Z", std::nullopt},
        {"2024-05-01T10:20:30+00:00", std::nullopt},
        {"2024-05-01T10:20:30.123Z", std::nullopt},
        {"2024-05-01T10:20:30.1234567890", std::nullopt},
        {"2024-05-01T10:20:30.", std::nullopt},
        {"2024-05-01 10:20:30", std::nullopt},
        {"2024-05-01t10:20:30", std::nullopt},
        {"2023-02-29T10:20:30", std::nullopt},
        {"2024-04-31T10:20:30", std::nullopt},
        {"2024-13-01T10:20:30", std::nullopt},
        {"2024-05-01T24:00:00", std::nullopt},
        {"2024-05-01T10:60:00", std::nullopt},
        {"2024-05-01T10:20:61", std::nullopt},
        {"24-05-01T10:20:30", std::nullopt},
        {"2024-5-01T10:20:30", std::nullopt},
        {" 2024-05-01T10:20:30", std::nullopt},
        {"2024-05-01T10:20:30 ", std::nullopt},
        {"2024-05-01T10:20", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(Time::parse_iso(c.text), c.time) << c.text;
}

// The typed suite runs the same body against both the plain and the insertion-ordered JSON types.
template <class Json>
class TimeJson : public testing::Test {};
using JsonKinds = testing::Types<nlohmann::json, nlohmann::ordered_json>;
TYPED_TEST_SUITE(TimeJson, JsonKinds);

TYPED_TEST(TimeJson, ReadsAndWritesTheIsoForm) {
    const auto doc = TypeParam::parse(R"({"consensus_time": "2024-05-01T10:20:30.123456789"})");
    EXPECT_EQ(doc.at("consensus_time").template get<Time>(), at(1714558830, 123456789));

    // Assigning a Time writes its ISO string, and reading that string back gives the same Time.
    TypeParam written = at(jan_9_2025, 123000000);
    EXPECT_EQ(written.dump(), R"("2025-01-09T06:31:56.123")");
    EXPECT_EQ(written.template get<Time>(), at(jan_9_2025, 123000000));

    // Zones, impossible dates, bare numbers and null all fail with the JSON library's exception.
    for (const char* bad : {R"("2024-05-01T10:20:30Z")", R"("2024-05-01T10:20:30+01:00")",
                            R"("2024-02-30T10:20:30")", "1714558830", "null"}) {
        EXPECT_THROW(TypeParam::parse(bad).template get<Time>(), nlohmann::json::exception) << bad;
    }
}

TEST(TimeNow, ReadsTheRealTimeClock) {
    const auto nanos_of = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    const std::int64_t before = nanos_of(std::chrono::system_clock::now());
    const Time now = Time::now();
    const std::int64_t after = nanos_of(std::chrono::system_clock::now());
    // Nanoseconds since the epoch as a signed 64-bit count, so that got can be compared with the
    // two system_clock readings taken around now().
    const std::int64_t got = now.unix_secs() * 1000000000 + now.nanos();
    EXPECT_LE(before, got);
    EXPECT_LE(got, after);
}

TEST(TimeArithmetic, PlusCarriesIntoSeconds) {
    // 700000000 plus 500000000 nanos is 1.2 s, so one second carries over: 10.7 s + 1.5 s = 12.2
    // s.
    EXPECT_EQ(at(10, 700000000).plus(Duration{1.5}), at(12, 200000000));
    EXPECT_EQ(at(10, 1).plus_secs(std::int64_t{20} * 86400), at(10 + 20 * 86400, 1));
    EXPECT_LT(at(10, 1), at(10, 2));
    EXPECT_LT(at(9, 999999999), at(10, 0));
}

TEST(TimeDifference, WholeMicrosecondsNeverNegative) {
    struct Case {
        const char* name;
        Time a, b;
        double secs;
    };
    // Differences are cut to whole microseconds. For example, at(2,1500) minus at(0,999999000) is
    // 1.0000025 s, which comes out as 1.000002. A negative difference comes out as zero under both
    // the warn and the ignore policy.
    const Case cases[] = {
        {"equal", at(jan_9_2025, 5), at(jan_9_2025, 5), 0.0},
        {"one and a half seconds", at(jan_9_2025 + 1, 500000000), at(jan_9_2025), 1.5},
        {"999 nanoseconds", at(jan_9_2025, 999), at(jan_9_2025), 0.0},
        {"remainder below a microsecond dropped across a second", at(2, 1500), at(0, 999999000),
         1.000002},
        {"later minus earlier", at(jan_9_2025), at(0), static_cast<double>(jan_9_2025)},
        {"earlier minus later", at(jan_9_2025), at(jan_9_2025, 1), 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(c.a.sub(c.b, NegClip::warn()).secs, c.secs);
        EXPECT_DOUBLE_EQ(c.a.sub(c.b, NegClip::ignore()).secs, c.secs);
    }
}

TEST(TimeDifference, NegativeUnderWarnWritesNothing) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const Duration d = at(1).sub(at(2), NegClip::warn());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(d.secs, 0.0);
}

TEST(TimeDifference, NegativeUnderFatalStopsWithBothTimes) {
    // The expected message names the line of the sub() call, so clip_fatal must stay on the very
    // next line.
    const std::string line = std::to_string(__LINE__ + 1);
    const auto clip_fatal = [] { at(1, 500).sub(at(2), NegClip::fatal()); };
    const std::string message =
        base::short_cmd() + " @@ " + base::short_cmd() +
        " @@ NegClip error @@ [file: \"base/tests/time_test.cpp\"] @ [line: " + line +
        "] @ [additional_debug: \"Time Sub Time(1970-01-01T00:00:01.000000500) "
        "Time(1970-01-01T00:00:02)\"]";
    EXPECT_EXIT(clip_fatal(), KilledBySignal(SIGABRT),
                testing::AllOf(HasSubstr("\norig_err_msg:\n" + message + "\nbacktrace:\n"),
                               HasSubstr("stopped at base/src/time.cpp:")));
}

TEST(TimeDifference, BeyondSignedMicrosecondsIsAFatalStop) {
    // About 317000 years apart: no signed 64-bit count of microseconds holds that.
    EXPECT_EXIT(at(10000000000000).sub(at(0), NegClip::warn()), KilledBySignal(SIGABRT),
                HasSubstr("microseconds"));
}

// mean_interval is the time from the oldest kept entry to now, divided by size plus one. Here the
// belt keeps 1 and 5, so the result is (7 − 1) / 3 = 2. An empty belt gives nullopt.
TEST(TimeBelt, KeepsTheNewestTimesUpToItsCapacity) {
    Belt belt(2);
    EXPECT_EQ(belt.mean_interval(at(7)), std::nullopt);
    for (const std::int64_t s : {0, 1, 5}) belt.push(at(s));
    EXPECT_THAT(belt.times(), testing::ElementsAre(at(1), at(5)));
    EXPECT_EQ(belt.mean_interval(at(7)), Duration{2.0});

    // A full throttler belt: the time since the 20th most recent event, over 21.
    Belt full(20);
    // After 30 pushes the oldest kept entry is 10, so (30 − 10) / 21 gives 20/21.
    for (std::int64_t s = 0; s < 30; ++s) full.push(at(s));
    EXPECT_EQ(full.size(), 20u);
    EXPECT_DOUBLE_EQ(full.mean_interval(at(30))->secs, 20.0 / 21.0);
}

TEST(TimeBelt, AClockSteppedBackNeverEndsTheProcessNorReordersTheBelt) {
    Belt belt(3);
    belt.push(at(10));
    // The pushed time is earlier than the newest entry, yet the belt must stay in order and keep
    // 12 as its last entry.
    belt.push(at(4));
    belt.push(at(12));
    const auto& times = belt.times();
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LE(times[i - 1], times[i]);
    EXPECT_EQ(times.back(), at(12));
    // "Now" before the newest event counts as the newest event.
    const auto mean = belt.mean_interval(at(1));
    ASSERT_TRUE(mean.has_value());
    EXPECT_GE(mean->secs, 0.0);
    EXPECT_EQ(*mean, belt.mean_interval(at(12)));
}

}  // namespace
