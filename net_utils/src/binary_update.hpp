#pragma once
// Keeping qv-node at the newest build the binary server publishes for the chain. A failure of
// the server never touches the running node: a new build is fetched and checked beside the
// installed one while the node runs, and a server that fails is asked again later, less often.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "failure.hpp"
#include "qv_chain.hpp"
#include "settings.hpp"

namespace net_utils {

// Used when the secrets record names no "visor_remote".
inline constexpr std::string_view k_default_binary_server = "https://binaries.zentrovault.net";
// The longest a build index answer may be: more is not a build index.
inline constexpr std::size_t k_index_answer_cap = 64;
// A refused build names the setting that caps it.
using base::k_build_max_bytes_env;
// Free space a download leaves on its file system, which the node shares: at most this much.
inline constexpr std::uint64_t k_free_space_margin_max = std::uint64_t{1} << 30;

// The binary server's base URL, looked up anew for every request.
std::string binary_server_base();

// The URL as it may be shown: a password in it replaced by "***".
std::string redact_url(std::string_view url);

// What curl reads from its standard input for one request: the URL never appears on a command
// line, where every user of the host could read a password in it. An error for a URL that
// cannot be one (a line end or a NUL in it).
base::Result<std::string> curl_config(std::string_view url, std::string_view extra);

// A value as curl's configuration reader takes it back byte for byte: in double quotes, with
// backslash, double quote, tab, line end and carriage return escaped. An error for a NUL, which
// the reader cannot be given.
base::Result<std::string> curl_quoted(std::string_view value);

// What the server's status for a file it may publish beside a build means.
enum class PublishedAnswer { Body, NotPublished, Failed };
// 2xx: the body is the file; 403, 404 and 410 (object stores answer any of them for a key they
// do not hold): none is published; anything else fails the try.
PublishedAnswer published_answer(std::string_view http_code);

// Free space a download leaves on a file system of `fs_bytes`: 1 GiB, or 5 % of a smaller file
// system (whose whole margin could otherwise exceed what it can ever hold free).
std::uint64_t free_space_margin(std::uint64_t fs_bytes);

// Why a download must stop, or nothing: `received` bytes are on disk, the build is `total`
// bytes when the server said so, `free_bytes` are free now on the download's file system
// (nothing when unknown). A build over `cap`, or one whose rest would leave less than `margin`
// free, is refused.
std::optional<std::string> download_refusal(std::uint64_t received,
                                            std::optional<std::uint64_t> total, std::uint64_t cap,
                                            std::optional<std::uint64_t> free_bytes,
                                            std::uint64_t margin);

// An unsigned 64-bit decimal: optional "+", then digits only.
base::Result<std::uint64_t> parse_index(std::string_view text);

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

// A build fetched and checked beside the installed binary, not yet installed.
struct StagedBuild {
    std::uint64_t index = 0;
    std::string path;
    std::string sha256;
};

// Called about every second while a download runs, with whether bytes arrived since the last
// call (a download still receiving bytes is progress).
using DownloadTick = std::function<void(bool progressed)>;

// Fetches a build whose index is at least `prev_downloaded_index` into "qv-node.download"
// beside the installed binary and checks it (within the size cap and the free space, not empty,
// runs and answers --version), with its digest. Nothing when it fails: the failure is raised as a
// critical message, the partial file removed, and later downloads paced.
boost::asio::awaitable<std::optional<StagedBuild>> download_binary(
    base::QvChain chain, std::uint64_t prev_downloaded_index, ServerPacing& pacing,
    DownloadTick tick = {});

// Moves a staged build over the installed binary in one rename, keeping the build it replaces
// as "qv-node.prev" unless both are the same bytes (`installed_sha256`: the installed binary's
// digest when known), and records the build as installed. An error leaves the installed binary
// as it was.
base::Result<void> install_binary(const StagedBuild& build,
                                  const std::optional<std::string>& installed_sha256);

}  // namespace net_utils
