#pragma once
// The visor main task: start-up, then the supervision loop for the life of the process.

#include <boost/asio/awaitable.hpp>

namespace net_utils {

boost::asio::awaitable<void> visor_main(int argc, char** argv);

}  // namespace net_utils
