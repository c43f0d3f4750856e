/*
 * Decides whether a log record passes, using a call counter and a belt of recent pass times. Only
 * after min_count checks, and once the belt is full, does the mean interval of the recent passes
 * matter. Below min_mean_interval a record is refused and counted; the next pass clears that count
 * and reports it in its Verdict.
 */
#include "log/throttler.hpp"

#include <limits>

namespace base::log {

std::string Verdict::diag() const {
    switch (kind) {
        case Kind::Pass:
            return "Pass";
        case Kind::Suppressed:
            return "Suppressed";
        case Kind::PassAfter:
            return fmt::format("PassAfter({})", n_suppressed);
    }
    return "?";
}

Verdict Throttler::check(Time now) {
    expect_b(count != std::numeric_limits<std::uint64_t>::max(), count);
    ++count;
    if (count >= min_count && belt.size() == belt_capacity) {
        // A clock stepped back is read as no time having passed (the belt clamps it).
        const auto interval = belt.mean_interval(now);
        if (interval && interval->secs < min_mean_interval) {
            expect_b(n_suppressed != std::numeric_limits<std::uint32_t>::max(), n_suppressed);
            ++n_suppressed;
            return Verdict::suppressed();
        }
    }
    const std::uint32_t k = n_suppressed;
    n_suppressed = 0;
    // Refused records never enter the belt, which holds pass times only, so refusals end once a
    // check finds the recent passes spread out enough.
    belt.push(now);
    return k == 0 ? Verdict::pass() : Verdict::pass_after(k);
}

}  // namespace base::log
