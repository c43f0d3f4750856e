#pragma once
// Keeping qv-node at the newest build the binary server publishes for the chain: when to ask
// the server, how often while it fails, and the steps of one update (fetch, check, stage). A
// failure of the server never touches the running node: a new build is fetched and checked
// beside the installed one while the node runs, and a server that fails is asked again later,
// less often.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "build_download.hpp"
#include "build_install.hpp"
#include "curl.hpp"
#include "failure.hpp"
#include "qv_chain.hpp"

namespace net_utils {

// Used when the secrets record names no "visor_remote".
inline constexpr std::string_view k_default_binary_server = "https://binaries.zentrovault.net";
// The binary server's base URL, looked up anew for every request.
std::string binary_server_base();

// How often the server is asked while it fails. In good standing each ask is a round of six
// attempts over 31 s; after a failed round (or a failed download) one attempt at a time, with
// pauses growing from one minute to ten, until the server answers again.
class ServerPacing {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr double first_pause_secs = 60.0;
    static constexpr double max_pause_secs = 600.0;

    bool degraded() const { return degraded_; }
    bool may_ask(Clock::time_point now) const { return !degraded_ || now >= next_try_; }
    double pause_secs() const { return pause_; }
    void failed(Clock::time_point now);
    void answered();

  private:
    bool degraded_ = false;
    double pause_ = 0.0;
    Clock::time_point next_try_{};
};

// One attempt of at most 5 s at the chain's "/active" path: what start-up asks before the first
// start, which waits for nothing longer.
base::Result<std::uint64_t> first_remote_binary_index(base::QvChain chain);

// Six attempts over 31 s at the chain's "/active" path; the last attempt's error when all fail.
base::Result<std::uint64_t> query_index_round(base::QvChain chain,
                                              const std::vector<double>& pauses);

// The newest build index when the server may be asked now and answers. A failure is raised
// as the critical message "could not get remote binary index" and paces later asks.
std::optional<std::uint64_t> latest_remote_binary_index(base::QvChain chain, ServerPacing& pacing);

// Fetches a build whose index is at least `prev_downloaded_index` into "qv-node.download"
// beside the installed binary and checks it (within the size cap and the free space, not empty,
// runs and answers --version), with its digest. Nothing when it fails: the failure is raised as a
// critical message, the partial file removed, and later downloads paced.
boost::asio::awaitable<std::optional<StagedBuild>> download_binary(
    base::QvChain chain, std::uint64_t prev_downloaded_index, ServerPacing& pacing,
    DownloadTick tick = {});

}  // namespace net_utils
