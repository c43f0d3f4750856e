#pragma once
// Fetching a build to disk: the limits a download keeps (its size, the node's free space, its
// time) and what the console shows while it runs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "settings.hpp"

namespace net_utils {

// A refused build names the setting that caps it.
using base::k_build_max_bytes_env;
// Free space a download leaves on its file system, which the node shares: at most this much.
inline constexpr std::uint64_t k_free_space_margin_max = std::uint64_t{1} << 30;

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

// Called about every second while a download runs, with whether bytes arrived since the last
// call (a download still receiving bytes is progress).
using DownloadTick = std::function<void(bool progressed)>;

// One download of `url` (build `index`) to `path`, within the size cap, the free space and the
// time allowed: progress lines after the first ten seconds, `tick` for the caller. The reason
// when it fails.
std::optional<std::string> fetch_build(const std::string& url, const std::string& path,
                                       std::uint64_t index, const DownloadTick& tick);

}  // namespace net_utils
