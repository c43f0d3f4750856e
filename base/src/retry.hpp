#pragma once
// Waiting and trying again: blocking and asynchronous sleeps, retries over a list of pauses,
// and single operations on a private runtime.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "failure.hpp"

namespace base {

namespace asio = boost::asio;

// Whole microseconds of a pause: the fraction dropped, 0 for negative, not-a-number and infinite
// lengths, the largest count for lengths beyond it.
std::uint64_t sleep_micros(double secs);

// Blocks the calling thread for sleep_micros(secs), resuming after signals.
void sleep_blocking(double secs);

// Suspends the calling task; 0 completes at once, negative or non-finite lengths do not wait.
asio::awaitable<void> async_sleep(double secs);

// 1.0, 0.05, 16.0: shortest form that reads back, always with a fractional part.
std::string secs_text(double secs);
// "[0.001, 0.05, 1.0]", "[]".
std::string pause_list_text(const std::vector<double>& pauses);

inline const std::vector<double>& default_pauses() {
    static const std::vector<double> pauses{0.001, 0.05, 1.0};
    return pauses;
}

namespace detail {
template <class T>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
    using type = T;
};
template <class T>
struct AwaitableValue;
template <class T>
struct AwaitableValue<asio::awaitable<T>> {
    using type = T;
};
}  // namespace detail

namespace detail {
[[noreturn]] void runtime_failed(const std::exception& e);
unsigned runtime_threads();
}  // namespace detail

// Runs `make_op()` (returning an awaitable) to completion on a new runtime, blocking the caller;
// whatever the operation leaves pending is dropped with the runtime. Must not be called from a
// thread that drives a runtime already.
template <class MakeOp>
auto run_on_new_runtime(bool multi_threaded, MakeOp make_op) ->
    typename detail::AwaitableValue<std::invoke_result_t<MakeOp>>::type {
    if (multi_threaded) {
        std::optional<asio::thread_pool> pool;
        try {
            pool.emplace(detail::runtime_threads());
        } catch (const std::exception& e) {
            detail::runtime_failed(e);
        }
        auto done = asio::co_spawn(*pool, make_op(), asio::use_future);
        struct Shutdown {
            asio::thread_pool& pool;
            ~Shutdown() {
                pool.stop();
                pool.join();
            }
        } shutdown{*pool};
        return done.get();
    }
    std::optional<asio::io_context> ctx;
    try {
        ctx.emplace(1);
    } catch (const std::exception& e) {
        detail::runtime_failed(e);
    }
    auto done = asio::co_spawn(*ctx, make_op(), asio::use_future);
    // Run only until the operation is done, not until every task it started is.
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (ctx->run_one() == 0) break;
    }
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        fatal_plain("run_on_new_runtime: the operation stalled with nothing left to wait for");
    return done.get();
}

// One attempt, then one more after each pause; the last error names the whole schedule.
template <class Op, class Sleep = void (*)(double)>
auto sleep_retry(std::string_view desc, const std::optional<std::vector<double>>& pauses, Op op,
                 Sleep sleep = sleep_blocking) -> std::invoke_result_t<Op> {
    const std::vector<double> list = pauses.value_or(default_pauses());
    auto res = op();
    for (const double pause : list) {
        if (res) return res;
        sleep(pause);
        res = op();
    }
    if (res) return res;
    return err(fmt::format("sleep_retry retried {} for sleep times {} last err {}", desc,
                           pause_list_text(list), res.error().msg));
}

// The asynchronous form; `op()` returns an awaitable of a Result. A pause of exactly 0 retries
// without touching a timer.
template <class Op, class AsyncSleep = asio::awaitable<void> (*)(double)>
auto async_sleep_retry(std::string desc, std::vector<double> pauses, Op op,
                       AsyncSleep sleep = async_sleep) -> std::invoke_result_t<Op> {
    auto res = co_await op();
    for (const double pause : pauses) {
        if (res) co_return res;
        if (pause != 0.0) co_await sleep(pause);
        res = co_await op();
    }
    if (res) co_return res;
    co_return err(wrap(fmt::format("async_sleep_retry retried {} for sleep times {} last err {}",
                                   desc, pause_list_text(pauses), res.error().msg)));
}

}  // namespace base
