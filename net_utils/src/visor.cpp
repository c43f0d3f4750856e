#include "visor.hpp"

#include <boost/asio/steady_timer.hpp>

#include "args.hpp"
#include "lu.hpp"
#include "retry.hpp"

namespace net_utils {

boost::asio::awaitable<void> visor_main(int argc, char** argv) {
    const VisorArgs args = parse_args_or_exit(argc, argv);
    (void)args;
    base::lu::warn("starting visor");
    for (;;) co_await base::async_sleep(3600.0);
}

}  // namespace net_utils
