#pragma once
// Protects the log files from floods: once a process has produced a very large number of
// records, records arriving faster than about one hundred per second are refused.

#include <cstdint>

#include "time.hpp"

namespace base::log {

struct Verdict {
    enum class Kind { Pass, Suppressed, PassAfter };
    Kind kind = Kind::Pass;
    // Records refused since the previous pass; non-zero only for PassAfter.
    std::uint32_t n_suppressed = 0;

    static Verdict pass() { return {Kind::Pass, 0}; }
    static Verdict suppressed() { return {Kind::Suppressed, 0}; }
    static Verdict pass_after(std::uint32_t k) { return {Kind::PassAfter, k}; }
    bool operator==(const Verdict&) const = default;
    std::string diag() const;
};

// Not locked by itself: callers hold the constants' lock for the whole check.
struct Throttler {
    // Below this many checks every record passes, however fast they come.
    static constexpr std::uint64_t min_count = 1000000;
    static constexpr std::size_t belt_capacity = 20;
    // Mean seconds between the recent passes below which a record is refused.
    static constexpr double min_mean_interval = 0.01;

    Belt belt{belt_capacity};
    std::uint64_t count = 0;
    std::uint32_t n_suppressed = 0;

    Verdict check() { return check(Time::now()); }
    Verdict check(Time now);
};

}  // namespace base::log
