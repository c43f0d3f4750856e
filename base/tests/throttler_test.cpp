#include "log/throttler.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace base::log {
void PrintTo(const Verdict& v, std::ostream* os) {
    *os << v.diag();
}
}  // namespace base::log

using base::Time;
using base::log::Throttler;
using base::log::Verdict;

namespace {

const Time t0 = Time::from_parts(1'700'000'000, 0);

Time at(double secs) {
    return t0.plus(base::Duration{secs});
}

// 999999 checks as fast as they can come: all pass, and the belt holds 20 times t0.
Throttler flooded() {
    Throttler th;
    for (std::uint64_t i = 1; i < Throttler::min_count; ++i) {
        const Verdict v = th.check(t0);
        if (v != Verdict::pass()) {
            ADD_FAILURE() << "check " << i << " answered " << v.diag();
            break;
        }
    }
    return th;
}

TEST(Throttler, FirstChecksPassHoweverFast) {
    const Throttler th = flooded();
    EXPECT_EQ(th.count, Throttler::min_count - 1);
    EXPECT_EQ(th.n_suppressed, 0u);
    EXPECT_EQ(th.belt.size(), 20u);
}

TEST(Throttler, MillionthCheckDependsOnTheLastTwentyPasses) {
    // Suppressed exactly when the 20 most recent passes began less than 0.21 s before.
    struct Case {
        double after;
        Verdict verdict;
    };
    const std::vector<Case> cases{
        {0.0, Verdict::suppressed()}, {0.2, Verdict::suppressed()}, {0.2099, Verdict::suppressed()},
        {0.2101, Verdict::pass()},    {5.0, Verdict::pass()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        Throttler th = flooded();
        EXPECT_EQ(th.check(at(c.after)), c.verdict);
        EXPECT_EQ(th.count, Throttler::min_count);
    }
}

TEST(Throttler, PassAfterCountsTheRefusals) {
    Throttler th = flooded();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(th.check(at(0.001 * i)), Verdict::suppressed());
    EXPECT_EQ(th.n_suppressed, 5u);
    EXPECT_EQ(th.check(at(1.0)), Verdict::pass_after(5));
    EXPECT_EQ(th.n_suppressed, 0u);
    EXPECT_EQ(th.check(at(2.0)), Verdict::pass());
    // A refusal leaves the belt alone; a pass joins it.
    EXPECT_EQ(th.belt.times().back(), at(2.0));
}

TEST(Throttler, SteadyFloodPassesAboutTwentyPerWindow) {
    Throttler th = flooded();
    // One check per millisecond for two seconds after the flood began.
    int passes = 0;
    for (int ms = 1; ms <= 2000; ++ms) {
        if (th.check(at(0.210 + ms * 0.001)).kind != Verdict::Kind::Suppressed) ++passes;
    }
    // About 20 in every 0.21 s.
    EXPECT_GE(passes, 180);
    EXPECT_LE(passes, 200);
}

TEST(Throttler, ClockSteppedBackDoesNotStopOrReorder) {
    Throttler th = flooded();
    EXPECT_EQ(th.check(at(-30.0)), Verdict::suppressed());
    EXPECT_EQ(th.check(at(1.0)), Verdict::pass_after(1));
    // An earlier time reads as the newest pass's time: 1 s over the window, so it passes.
    EXPECT_EQ(th.check(at(-30.0)), Verdict::pass());
    EXPECT_EQ(th.belt.times().back(), at(1.0));
    const auto& times = th.belt.times();
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LE(times[i - 1], times[i]);
}

TEST(Throttler, EarlyChecksAnswerPassAndRecordTheirTimes) {
    Throttler th;
    for (int i = 0; i < 25; ++i) EXPECT_EQ(th.check(at(i)), Verdict::pass());
    EXPECT_EQ(th.count, 25u);
    EXPECT_EQ(th.belt.size(), 20u);
    EXPECT_EQ(th.belt.times().front(), at(5));
}

}  // namespace
