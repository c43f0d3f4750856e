/*
 * Converts pause lengths to whole microseconds and sleeps on them, either blocking with nanosleep
 * or suspending on an asio timer. It also formats pause lists for retry error texts and gives the
 * runtime helpers their thread count and build-failure stop.
 */
#include "retry.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

namespace detail {
void runtime_failed(const std::exception& e) {
    fatal_plain(fmt::format("run_on_new_runtime: failed building the runtime: {}", e.what()));
}

unsigned runtime_threads() {
    // hardware_concurrency returns 0 when the count is unknown, so at least one thread runs.
    return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace detail

std::uint64_t sleep_micros(double secs) {
    if (!std::isfinite(secs) || secs <= 0) return 0;
    const double micros = secs * 1e6;
    // 2^64 is exactly representable; everything from there on (infinity included) saturates.
    if (micros >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    // Truncates toward zero: 0.0000015 s gives about 1.5 and returns 1.
    return static_cast<std::uint64_t>(micros);
}

void sleep_blocking(double secs) {
    const std::uint64_t us = sleep_micros(secs);
    if (us == 0) return;
    timespec req{};
    // Clamped so the cast cannot wrap a narrow time_t; 2500000 us gives tv_sec 2 and tv_nsec
    // 500000000.
    const std::uint64_t max_secs = static_cast<std::uint64_t>(std::numeric_limits<time_t>::max());
    req.tv_sec = static_cast<time_t>(std::min(us / 1000000, max_secs));
    req.tv_nsec = static_cast<long>(us % 1000000 * 1000);
    timespec rem{};
    while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

asio::awaitable<void> async_sleep(double secs) {
    if (secs == 0.0 || !std::isfinite(secs) || secs < 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Clamp to a century so that the conversion to nanoseconds cannot overflow.
    const double clamped = std::min(secs, 3.15e9);
    // At the clamp, 3.15e9 s is about 3.15e18 ns, under the int64 limit of about 9.2e18.
    timer.expires_after(std::chrono::nanoseconds(static_cast<std::int64_t>(clamped * 1e9)));
    co_await timer.async_wait(asio::use_awaitable);
}

std::string secs_text(double secs) {
    return float_text(secs);
}

std::string pause_list_text(const std::vector<double>& pauses) {
    std::vector<std::string> parts;
    parts.reserve(pauses.size());
    for (const double p : pauses) parts.push_back(secs_text(p));
    return "[" + join(parts, ", ") + "]";
}

}  // namespace base
