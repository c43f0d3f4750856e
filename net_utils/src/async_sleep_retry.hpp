#pragma once
// Keeps trying one asynchronous operation with a fixed pause until it succeeds.

#include <cstdint>
#include <string>
#include <type_traits>

#include "retry.hpp"

namespace net_utils {

// `op()` returns an awaitable of a base::Result; failed attempts are dropped silently. It tries
// until `op` succeeds, on purpose: it serves steps where giving up has no better outcome than
// trying again later (the node must run); a caller that needs a bound uses async_sleep_retry
// and its list of pauses instead.
template <class Op>
struct AsyncSleepRetry {
    Op op;
    std::string desc;
    std::uint64_t n_tries;  // kept for the record; the unlimited form does not consult it
    double pause;

    using Awaitable = std::invoke_result_t<Op&>;
    using Value = typename base::detail::ResultValue<
        typename base::detail::AwaitableValue<Awaitable>::type>::type;

    base::asio::awaitable<Value> retry() {
        for (;;) {
            auto res = co_await op();
            if (res) {
                if constexpr (std::is_void_v<Value>) {
                    co_return;
                } else {
                    co_return std::move(*res);
                }
            }
            co_await base::async_sleep(pause);
        }
    }
};

template <class Op>
AsyncSleepRetry(Op, std::string, std::uint64_t, double) -> AsyncSleepRetry<Op>;

}  // namespace net_utils
