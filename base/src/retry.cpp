#include "retry.hpp"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

void sleep_blocking(double secs) {
    const double micros = secs * 1e6;
    std::uint64_t us = 0;
    if (std::isnan(micros) || micros <= 0) {
        us = 0;
    } else if (micros >= 18446744073709551615.0) {
        us = std::numeric_limits<std::uint64_t>::max();
    } else {
        us = static_cast<std::uint64_t>(micros);
    }
    if (us == 0) return;
    timespec req{};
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
    timer.expires_after(std::chrono::nanoseconds(static_cast<std::int64_t>(clamped * 1e9)));
    co_await timer.async_wait(asio::use_awaitable);
}

std::string secs_text(double secs) {
    std::string text = fmt::format("{}", secs);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

std::string pause_list_text(const std::vector<double>& pauses) {
    std::vector<std::string> parts;
    parts.reserve(pauses.size());
    for (const double p : pauses) parts.push_back(secs_text(p));
    return "[" + join(parts, ", ") + "]";
}

}  // namespace base
