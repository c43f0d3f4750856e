#include "async_sleep_retry.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

namespace asio = boost::asio;
using base::Result;

namespace {

double secs_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(AsyncSleepRetryRecord, KeepsTryingPastItsTryCountUntilSuccess) {
    int attempts = 0;
    net_utils::AsyncSleepRetry spawn{
        [&]() -> asio::awaitable<Result<int>> {
            ++attempts;
            if (attempts < 5) co_return base::err("spawn failed " + std::to_string(attempts));
            co_return attempts * 10;
        },
        std::string("visor spawn child"), 2, 0.005};
    const auto start = std::chrono::steady_clock::now();
    const int value = base::run_on_new_runtime(false, [&] { return spawn.retry(); });
    EXPECT_EQ(value, 50);
    EXPECT_EQ(attempts, 5);
    // Four failures, four pauses.
    EXPECT_GE(secs_since(start), 4 * 0.005);
}

TEST(AsyncSleepRetryRecord, OperationsWithoutAValue) {
    int attempts = 0;
    net_utils::AsyncSleepRetry touch{[&]() -> asio::awaitable<Result<void>> {
                                         if (++attempts < 3) co_return base::err("not yet");
                                         co_return Result<void>{};
                                     },
                                     std::string("touch"), 10, 0.0};
    base::run_on_new_runtime(true, [&] { return touch.retry(); });
    EXPECT_EQ(attempts, 3);
}

}  // namespace
