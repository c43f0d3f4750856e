#pragma once
// Keeping qv-node at the newest build the binary server publishes for the chain.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "failure.hpp"
#include "qv_chain.hpp"

namespace net_utils {

// Used when the secrets record names no "visor_remote".
inline constexpr std::string_view k_default_binary_server = "https://binaries.zentrovault.net";

// The binary server's base URL, looked up anew for every request.
std::string binary_server_base();

// An unsigned 64-bit decimal: optional "+", then digits only.
base::Result<std::uint64_t> parse_index(std::string_view text);

// The newest build index of the chain; six attempts over 31 s, then a fatal stop.
std::uint64_t latest_remote_binary_index(base::QvChain chain);

// Installs a build whose index is at least `prev_downloaded_index` and returns its index.
// The installed binary is replaced in one rename, only by a download that passed its version
// check; any failure leaves it untouched.
boost::asio::awaitable<std::uint64_t> download_binary(base::QvChain chain,
                                                      std::uint64_t prev_downloaded_index);

}  // namespace net_utils
