#pragma once
// Waiting and trying again: blocking and asynchronous sleeps, retries over a list of pauses,
// and single operations on a private runtime.

#include <cstdint>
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

// Blocks the calling thread; whole microseconds, negative or not-a-number lengths return at once.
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

// Runs `make_op()` (returning an awaitable) to completion on a new runtime, blocking the caller.
template <class MakeOp>
auto run_on_new_runtime(bool multi_threaded, MakeOp make_op) ->
    typename detail::AwaitableValue<std::invoke_result_t<MakeOp>>::type {
    try {
        if (multi_threaded) {
            asio::thread_pool pool;
            auto fut = asio::co_spawn(pool, make_op(), asio::use_future);
            struct Joiner {
                asio::thread_pool& pool;
                ~Joiner() {
                    pool.stop();
                    pool.join();
                }
            } joiner{pool};
            return fut.get();
        }
        asio::io_context ctx(1);
        auto fut = asio::co_spawn(ctx, make_op(), asio::use_future);
        ctx.run();
        return fut.get();
    } catch (const boost::system::system_error& e) {
        fatal_plain(fmt::format("run_on_new_runtime: failed building the runtime: {}", e.what()));
    }
}

// One attempt, then one more after each pause; the last error names the whole schedule.
template <class Op, class Sleep = void (*)(double)>
auto sleep_retry(std::string_view desc, std::optional<std::vector<double>> pauses, Op op,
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

// The asynchronous form; `op()` returns an awaitable of a Result.
template <class Op>
auto async_sleep_retry(std::string desc, std::vector<double> pauses, Op op)
    -> std::invoke_result_t<Op> {
    auto res = co_await op();
    for (const double pause : pauses) {
        if (res) co_return res;
        if (pause != 0.0) co_await async_sleep(pause);
        res = co_await op();
    }
    if (res) co_return res;
    co_return err(wrap(fmt::format("async_sleep_retry retried {} for sleep times {} last err {}",
                                   desc, pause_list_text(pauses), res.error().msg)));
}

}  // namespace base
