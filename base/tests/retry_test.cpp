/*
 * Tests the blocking and asynchronous sleep and retry helpers. They check how sleep_micros turns
 * seconds into whole microseconds, that sleep_blocking sleeps its full length even when signals
 * interrupt it, and how pause_list_text prints a list of pauses. One table, built by retry_cases,
 * drives both sleep_retry and async_sleep_retry. In it, Flaky is an operation set to succeed on a
 * chosen attempt, and an injected sleeper records each pause instead of waiting. The last tests
 * check that run_on_new_runtime runs its coroutine on the calling thread or on worker threads, and
 * that concurrent calls stay independent.
 */
#include "retry.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using base::Result;
using testing::ElementsAreArray;

namespace {

// The saturated result expected when a length in microseconds no longer fits in 64 bits.
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// Elapsed seconds on the monotonic clock, used only as lower bounds for sleeps that really happen.
double secs_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(SleepBlocking, LengthsInWholeMicroseconds) {
    struct Case {
        double secs;
        std::uint64_t micros;
    };
    // Lengths truncate toward zero, so 0.0000019 s (1.9 µs) gives 1. Zero, negative, NaN and both
    // infinities give 0. 1e13 s is 1e19 µs, still under the 64-bit maximum of about 1.8e19, while
    // 1e14 s is 1e20 µs and saturates to max_u64.
    const Case cases[] = {
        {0.0000004, 0},
        {0.0, 0},
        {-1.0, 0},
        {-0.0, 0},
        {std::nan(""), 0},
        {std::numeric_limits<double>::infinity(), 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {0.000001, 1},
        {0.0000019, 1},
        {0.001, 1000},
        {1.5, 1500000},
        {1e13, 10000000000000000000u},
        {1e14, max_u64},
        {1e300, max_u64},
    };
    for (const Case& c : cases) EXPECT_EQ(base::sleep_micros(c.secs), c.micros) << c.secs;
}

// The handler does nothing on purpose: installing it keeps SIGUSR1 from ending the process, so
// each signal only interrupts the sleep.
extern "C" void count_signal(int) {}

TEST(SleepBlocking, SleepsTheWholeLengthThroughSignals) {
    // A handler without SA_RESTART cuts nanosleep short on every signal.
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, nullptr), 0);
    // Taken on the test thread, so the interrupter signals the very thread that sits in
    // sleep_blocking.
    const pthread_t sleeper = ::pthread_self();
    std::atomic<bool> done = false;
    std::atomic<int> sent = 0;
    // Signals every 5 ms until the sleep ends, so a 0.2 s sleep is interrupted about forty times;
    // more than one signal sent proves the sleep really was cut short and then resumed.
    std::thread interrupter([&] {
        while (!done.load()) {
            ::pthread_kill(sleeper, SIGUSR1);
            sent.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    base::sleep_blocking(0.2);
    const double slept = secs_since(start);
    // Set only after the sleep has been measured, so interruptions cover all of it; the join comes
    // before sent is read.
    done = true;
    interrupter.join();
    EXPECT_GT(sent.load(), 1);
    EXPECT_GE(slept, 0.2);
}

TEST(PauseList, TextForm) {
    struct Case {
        std::vector<double> pauses;
        const char* text;
    };
    // Each value prints with at least one decimal place, so 1.0 gives "1.0" and not "1", and an
    // empty list gives "[]".
    const Case cases[] = {
        {{}, "[]"},
        {{1.0, 2.0}, "[1.0, 2.0]"},
        {{0.001, 0.05, 1.0}, "[0.001, 0.05, 1.0]"},
        {{1.0, 2.0, 4.0, 8.0, 16.0}, "[1.0, 2.0, 4.0, 8.0, 16.0]"},
        {{0.0, 2.5}, "[0.0, 2.5]"},
    };
    for (const Case& c : cases) EXPECT_EQ(base::pause_list_text(c.pauses), c.text);
    // These are the default pauses used by the retry case whose pauses are nullopt.
    EXPECT_EQ(base::pause_list_text(base::default_pauses()), "[0.001, 0.05, 1.0]");
}

// An operation that fails with "err <n>" on its n-th attempt until `succeed_on` (0: never).
struct Flaky {
    // Attempts start counting at 1, so a value of 0 never matches and every attempt fails.
    int succeed_on;
    int attempts = 0;
    Result<std::string> operator()() {
        ++attempts;
        // With succeed_on 3, attempts 1 and 2 return "err 1" and "err 2", and the third returns
        // "ok 3".
        if (attempts == succeed_on) return "ok " + std::to_string(attempts);
        return base::err("err " + std::to_string(attempts));
    }
};

struct RetryCase {
    const char* name;
    // nullopt asks the helper for its default pauses.
    std::optional<std::vector<double>> pauses;
    int succeed_on;
    int attempts;
    std::vector<double> slept;
    std::string outcome;  // the value, or the error text
};

// head prefixes only the exhaustion message, so the same table serves both the synchronous and the
// asynchronous helper.
std::vector<RetryCase> retry_cases(std::string_view head) {
    const std::string h(head);
    // When every attempt fails there is one more attempt than there are pauses: two pauses give
    // three attempts ending in "err 3", and no pauses give a single attempt. A success stops at
    // once, so succeeding on the third of four possible attempts uses only the first two pauses.
    return {
        {"always failing, two pauses",
         std::vector<double>{1.0, 2.0},
         0,
         3,
         {1.0, 2.0},
         h + "retried probe for sleep times [1.0, 2.0] last err err 3"},
        {"always failing, default pauses",
         std::nullopt,
         0,
         4,
         {0.001, 0.05, 1.0},
         h + "retried probe for sleep times [0.001, 0.05, 1.0] last err err 4"},
        {"always failing, no pauses",
         std::vector<double>{},
         0,
         1,
         {},
         h + "retried probe for sleep times [] last err err 1"},
        {"succeeds at once", std::vector<double>{1.0, 2.0}, 1, 1, {}, "ok 1"},
        {"succeeds on the third attempt",
         std::vector<double>{1.0, 2.0, 4.0},
         3,
         3,
         {1.0, 2.0},
         "ok 3"},
        {"succeeds on the last attempt", std::vector<double>{1.0, 2.0}, 3, 3, {1.0, 2.0}, "ok 3"},
    };
}

TEST(SleepRetry, AttemptsPausesAndExhaustionText) {
    for (const RetryCase& c : retry_cases("sleep_retry ")) {
        SCOPED_TRACE(c.name);
        // Passed through std::ref so that the attempts are counted on op itself, which the checks
        // read afterwards.
        Flaky op{c.succeed_on};
        std::vector<double> slept;
        // The last argument replaces the real sleep: it records each pause and returns at once.
        const auto res = base::sleep_retry("probe", c.pauses, std::ref(op),
                                           [&](double s) { slept.push_back(s); });
        EXPECT_EQ(op.attempts, c.attempts);
        EXPECT_THAT(slept, ElementsAreArray(c.slept));
        EXPECT_EQ(res ? *res : res.error().msg, c.outcome);
    }
}

TEST(SleepRetry, SleepsForReal) {
    Flaky op{0};
    const auto start = std::chrono::steady_clock::now();
    // With no sleeper given, the real blocking sleep runs: 0.01 s plus 0.02 s is at least 0.03 s.
    const auto res = base::sleep_retry("probe", std::vector<double>{0.01, 0.02}, std::ref(op));
    EXPECT_GE(secs_since(start), 0.03);
    EXPECT_EQ(op.attempts, 3);
    EXPECT_FALSE(res.has_value());
}

TEST(AsyncSleepRetry, AttemptsPausesAndExhaustionText) {
    // Taken by value because outcome is changed below for the asynchronous form.
    for (RetryCase c : retry_cases(base::short_cmd() + " @@ async_sleep_retry ")) {
        SCOPED_TRACE(c.name);
        if (!c.pauses) continue;  // the asynchronous form always takes a list
        // Only exhaustion messages start with the prefix, and only they get the trailing newline;
        // success values stay as they are.
        if (c.outcome.starts_with(base::short_cmd())) c.outcome += "\n";
        Flaky op{c.succeed_on};
        std::vector<double> slept;
        // false asks for a single-threaded runtime; the runtime tests below show that it runs on
        // the calling thread.
        const auto res = base::run_on_new_runtime(false, [&] {
            return base::async_sleep_retry(
                "probe", *c.pauses,
                [&]() -> asio::awaitable<Result<std::string>> { co_return op(); },
                [&](double s) -> asio::awaitable<void> {
                    slept.push_back(s);
                    co_return;
                });
        });
        EXPECT_EQ(op.attempts, c.attempts);
        EXPECT_THAT(slept, ElementsAreArray(c.slept));
        EXPECT_EQ(res ? *res : res.error().msg, c.outcome);
    }
}

TEST(AsyncSleepRetry, PauseOfZeroRetriesWithoutWaiting) {
    // Two pauses of 0.0 come before the third attempt, which succeeds; the 7.0 pause is never
    // reached, and the empty record shows that a zero pause skips the sleeper altogether.
    Flaky op{3};
    std::vector<double> slept;
    const auto res = base::run_on_new_runtime(false, [&] {
        return base::async_sleep_retry(
            "probe", {0.0, 0.0, 7.0},
            [&]() -> asio::awaitable<Result<std::string>> { co_return op(); },
            [&](double s) -> asio::awaitable<void> {
                slept.push_back(s);
                co_return;
            });
    });
    EXPECT_EQ(res.value_or("failed"), "ok 3");
    EXPECT_TRUE(slept.empty());
}

TEST(AsyncSleepRetry, WaitsOnTheRuntimeTimer) {
    Flaky op{3};
    const auto start = std::chrono::steady_clock::now();
    // The third attempt succeeds, so the 3600 s pause is never taken; the time bound shows that
    // the 0.01 s and 0.02 s pauses ran on the runtime's timer.
    const auto res = base::run_on_new_runtime(false, [&] {
        return base::async_sleep_retry(
            "probe", {0.01, 0.02, 3600.0},
            [&]() -> asio::awaitable<Result<std::string>> { co_return op(); });
    });
    EXPECT_EQ(res.value_or("failed"), "ok 3");
    EXPECT_GE(secs_since(start), 0.03);
}

TEST(AsyncSleep, OddLengthsNeverWaitForever) {
    const auto start = std::chrono::steady_clock::now();
    base::run_on_new_runtime(false, []() -> asio::awaitable<void> {
        // If any of these lengths waited forever, the test would hang; the final 0.02 s sleep
        // gives a bound showing that real sleeps still work.
        for (const double secs : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity()})
            co_await base::async_sleep(secs);
        co_await base::async_sleep(0.02);
    });
    EXPECT_GE(secs_since(start), 0.02);
}

// Leaves a task behind that would wait an hour; the helper must not wait for it.
asio::awaitable<std::thread::id> leave_a_task_behind() {
    auto executor = co_await asio::this_coro::executor;
    // Detached, so nothing awaits the hour-long timer; the helper has to return while the timer is
    // still pending.
    asio::co_spawn(
        executor,
        []() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await timer.async_wait(asio::use_awaitable);
        },
        asio::detached);
    // A short wait that gives the detached task time to start its wait before this coroutine
    // finishes.
    co_await base::async_sleep(0.001);
    co_return std::this_thread::get_id();
}

TEST(RunOnNewRuntime, SingleThreadedRunsOnTheCallingThread) {
    EXPECT_EQ(base::run_on_new_runtime(false, leave_a_task_behind), std::this_thread::get_id());
}

TEST(RunOnNewRuntime, MultiThreadedRunsOnItsWorkers) {
    EXPECT_NE(base::run_on_new_runtime(true, leave_a_task_behind), std::this_thread::get_id());
}

TEST(RunOnNewRuntime, EachCallHasItsOwnRuntime) {
    // The alert path calls it from fresh threads, several at once.
    std::vector<std::thread> threads;
    std::atomic<int> sum = 0;
    // Odd i uses a single-threaded runtime and even i a multi-threaded one; 1+2+3+4 is 10 only if
    // each call returns its own coroutine's value.
    for (int i = 1; i <= 4; ++i) {
        threads.emplace_back([&, i] {
            sum += base::run_on_new_runtime(i % 2 == 0, [i]() -> asio::awaitable<int> {
                co_await base::async_sleep(0.005);
                co_return i;
            });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(sum.load(), 10);
}

}  // namespace
