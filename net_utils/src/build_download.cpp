/*
 * Downloads one build with curl and stops it when it would break the size cap or the free-space
 * margin. fetch_build computes the cap and margin once, then gives curl a watch callback that runs
 * on each tick. The callback reads the file size, reports progress through the tick callback and a
 * log line every 10 s, and applies download_refusal. The same refusal runs once more after curl
 * ends, because a short transfer may finish before any tick. The result is a reason text, or
 * nothing when the file is complete and within limits.
 */
#include "build_download.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "curl.hpp"
#include "lu.hpp"

namespace net_utils {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double k_progress_every_secs = 10.0;

double download_max_secs() {
    return base::settings().download_max_secs;
}

// Free bytes and size of the file system holding `dir`; nothing when it cannot be asked.
struct DiskSpace {
    std::uint64_t free_bytes = 0;
    std::uint64_t fs_bytes = 0;
};
// Both counts are multiplied by f_frsize, the unit that f_blocks and f_bavail are measured in.
std::optional<DiskSpace> disk_space(const std::string& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
    // f_bavail, not f_bfree: the blocks kept for root are not the node's to use.
    return DiskSpace{static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize,
                     static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize};
}

// "qv-node.download" gives ".", "/x" gives "/", and "/a/b/f" gives "/a/b".
std::string dir_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Uses decimal units: 2 500 000 bytes per second prints as "2.5 MB/s".
std::string rate_text(double bytes_per_sec) {
    if (bytes_per_sec >= 1e6) return fmt::format("{:.1f} MB/s", bytes_per_sec / 1e6);
    if (bytes_per_sec >= 1e3) return fmt::format("{:.1f} kB/s", bytes_per_sec / 1e3);
    return fmt::format("{:.0f} B/s", bytes_per_sec);
}

std::string cut(std::string_view text) {
    return base::cut_chars(text, base::max_quoted_chars);
}

}  // namespace

std::uint64_t free_space_margin(std::uint64_t fs_bytes) {
    // The margin is 5 % of the file system, capped at 1 GiB: 10 GiB keeps 512 MiB, while 100 GiB
    // would give 5 GiB and is cut to 1 GiB.
    return std::min(k_free_space_margin_max, fs_bytes / 20);
}

std::optional<std::string> download_refusal(std::uint64_t received,
                                            std::optional<std::uint64_t> total, std::uint64_t cap,
                                            std::optional<std::uint64_t> free_bytes,
                                            std::uint64_t margin) {
    // The announced size is judged first, so a build announced as too large is refused before its
    // bytes are counted.
    if (total && *total > cap)
        return fmt::format("the build is {} bytes, more than {} ({} bytes)", *total,
                           k_build_max_bytes_env, cap);
    if (received > cap)
        return fmt::format("the build is more than {} ({} bytes)", k_build_max_bytes_env, cap);
    if (!free_bytes) return std::nullopt;
    // The min keeps rest at 0 when more arrived than was announced. With no announced total, rest
    // is 0 and only the margin must stay free. For example, total 300 MB and 100 MB received need
    // 200 MB plus the margin.
    const std::uint64_t rest = total ? *total - std::min(received, *total) : 0;
    // Saturating: a rest near 2^64 must not wrap into a small need.
    const std::uint64_t need = rest > UINT64_MAX - margin ? UINT64_MAX : rest + margin;
    if (*free_bytes >= need) return std::nullopt;
    if (total)
        return fmt::format(
            "not enough free space for a build of {} bytes: {} bytes free, {} more to come, {} "
            "kept free for the node",
            *total, *free_bytes, rest, margin);
    return fmt::format(
        "not enough free space: {} bytes free after {} bytes of the build, {} kept "
        "free for the node",
        *free_bytes, received, margin);
}

std::optional<std::string> fetch_build(const std::string& url, const std::string& path,
                                       std::uint64_t index, const DownloadTick& tick) {
    const double max_secs = download_max_secs();
    const std::uint64_t cap = base::settings().build_max_bytes;
    const std::string dir = dir_of(path);
    const auto space = disk_space(dir);
    // When the file system cannot be asked, the margin is 0 and only the cap limits the start.
    const std::uint64_t margin = space ? free_space_margin(space->fs_bytes) : 0;
    const auto free_now = [&]() -> std::optional<std::uint64_t> {
        const auto now = disk_space(dir);
        if (!now) return std::nullopt;
        return now->free_bytes;
    };
    // Checked before curl starts, with nothing received. A refusal here names the directory.
    if (auto refused = download_refusal(
            0, std::nullopt, cap, space ? std::optional(space->free_bytes) : std::nullopt, margin))
        return fmt::format("{} on {}", *refused, dir);
    // curl refuses a build announced larger than this before writing a byte of it.
    // (0 would mean no limit to curl.)
    const std::uint64_t max_filesize =
        std::max<std::uint64_t>(1, space ? std::min(cap, space->free_bytes - margin) : cap);

    const auto started = Clock::now();
    auto next_report = started + std::chrono::seconds(10);
    bool reported = false;
    off_t last_size = 0;
    const auto file_size = [&] {
        struct stat st {};
        // A file that does not exist yet counts as 0 bytes.
        return ::stat(path.c_str(), &st) == 0 ? st.st_size : off_t{0};
    };
    // Checked again at the end: a fast transfer of unannounced size may be over before a tick.
    const auto refusal = [&](off_t size, std::string_view headers) {
        // Uses the Content-Length from the headers seen so far, and free space measured now rather
        // than at the start.
        return download_refusal(static_cast<std::uint64_t>(size), content_length(headers), cap,
                                free_now(), margin);
    };
    // Runs on each curl tick. It returns a refusal reason, or nothing to let the transfer go on.
    const auto watch = [&](std::string_view headers) -> std::optional<std::string> {
        const off_t size = file_size();
        // Progress means the file grew since the previous tick.
        if (tick) tick(size > last_size);
        last_size = size;
        if (auto refused = refusal(size, headers)) return refused;
        const auto now = Clock::now();
        if (now >= next_report) {
            const double secs = std::chrono::duration<double>(now - started).count();
            // next_report moves in fixed steps from the start rather than from now, so reports
            // stay on a 10 s grid.
            next_report += std::chrono::seconds(static_cast<int>(k_progress_every_secs));
            reported = true;
            std::vector<std::string> named{base::named("index", index),
                                           base::named("received_bytes", size)};
            if (const auto total = content_length(headers))
                named.push_back(base::named("total_bytes", *total));
            // The rate is the average since the start. secs is at least 10 here, so there is no
            // division by zero.
            named.push_back(fmt::format("[rate: {}]", rate_text(static_cast<double>(size) / secs)));
            base::lu::warn("qv-node download in progress", named);
        }
        return std::nullopt;
    };
    const auto curl = curl_download(url, path, max_secs, max_filesize, watch);
    // Measured again after curl has ended, for the final check and the closing log line.
    last_size = file_size();
    std::optional<std::string> refused;
    // The reasons take precedence in this order: a stop made by the watcher, then a refusal of the
    // final size, then curl's own too-large flag.
    if (curl) refused = curl->run.stopped;
    if (curl && !refused) refused = refusal(last_size, curl->run.out);
    if (curl && !refused && curl->too_large)
        refused = fmt::format("the build is larger than the {} bytes it may take", max_filesize);
    const double secs = std::chrono::duration<double>(Clock::now() - started).count();
    // The closing line is logged only after a progress line, so short downloads stay quiet.
    if (reported)
        base::lu::warn("qv-node download ended",
                       {base::named("index", index), base::named("received_bytes", last_size),
                        fmt::format("[secs: {:.1f}]", secs)});
    if (!curl) return curl.error().msg;
    // Only free-space reasons get the directory added, since they depend on that file system.
    if (refused && refused->starts_with("not enough free space"))
        return fmt::format("{} on {}", *refused, dir);
    if (refused) return *refused;
    if (curl->run.timed_out)
        return fmt::format("curl {}: no end after {:.0f} s", redact_url(url),
                           download_deadline_secs(max_secs));
    // A non-zero exit is reported with the redacted URL and curl's stderr, trimmed and cut to
    // max_quoted_chars.
    if (curl->run.wait_status != 0)
        return fmt::format("curl {}: {}: {}", redact_url(url),
                           base::wait_status_text(curl->run.wait_status),
                           cut(base::trim(curl->run.err)));
    return std::nullopt;
}

}  // namespace net_utils
