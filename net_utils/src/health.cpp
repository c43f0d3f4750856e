#include "health.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "crit_msg.hpp"
#include "diag.hpp"
#include "io.hpp"
#include "lu.hpp"
#include "shell.hpp"

namespace net_utils {

namespace {

// Small kernel files only (/proc, cgroup); nothing when the file cannot be read.
std::optional<std::string> read_small_file(const std::string& path) {
    auto text = base::read_file(path, 1 << 20);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    const auto value = base::parse_decimal<std::uint64_t>(base::trim(text));
    if (!value) return std::nullopt;
    return *value;
}

std::optional<std::uint64_t> read_u64(const std::string& path) {
    const auto text = read_small_file(path);
    if (!text) return std::nullopt;
    return parse_u64(*text);
}

// The limit of a control group counts only when its usage figure can be read as well.
std::optional<std::uint64_t> cgroup_limit(const std::string& usage_path,
                                          const std::string& limit_path) {
    if (!read_u64(usage_path)) return std::nullopt;
    return read_u64(limit_path);
}

// One field of a /proc/meminfo text ("MemTotal:", say), in bytes.
std::optional<std::uint64_t> meminfo_field(std::string_view text, std::string_view key) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        line = base::trim(line);
        std::uint64_t multiplier = 1;
        if (line.ends_with("kB")) {
            multiplier = 1024;
            line.remove_suffix(2);
        }
        const auto value = parse_u64(line);
        if (!value || *value > std::numeric_limits<std::uint64_t>::max() / multiplier)
            return std::nullopt;
        return *value * multiplier;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> mem_total(const std::string& meminfo_path) {
    const auto text = read_small_file(meminfo_path);
    if (!text) return std::nullopt;
    return meminfo_field(*text, "MemTotal:");
}

}  // namespace

bool file_holds_bytes(const std::string& path, std::string_view needle, std::size_t chunk) {
    if (needle.empty()) return true;
    chunk = std::max<std::size_t>(chunk, 1);
    // The error stream is a file the visor created. Anything else found at its path (a
    // directory, a FIFO that would block the loop, a device that never ends) is not the node's
    // output and says nothing about its configuration; the node is then restarted as any dead
    // node is, which is also what a file that cannot be opened or read leads to.
    const auto file = base::open_regular(path);
    if (!file) return false;
    const int fd = file->fd.get();

    // The last needle.size() - 1 bytes of each window start the next one, so a needle cut by a
    // chunk boundary is still found whole.
    const std::size_t keep_max = needle.size() - 1;
    std::string buf(keep_max + chunk, '\0');
    std::size_t kept = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data() + kept, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        const std::string_view window(buf.data(), kept + static_cast<std::size_t>(n));
        if (window.find(needle) != std::string_view::npos) return true;
        const std::size_t keep = std::min(keep_max, window.size());
        std::memmove(buf.data(), window.data() + window.size() - keep, keep);
        kept = keep;
    }
}

bool error_stream_has_config_error(const std::string& path) {
    return file_holds_bytes(path, "CONFIGURATION ERROR");
}

void Progress::node_started(Mono at) {
    highest_.reset();
    last_advance_ = at;
}

void Progress::observe(const std::optional<base::Time>& consensus_time, Mono at) {
    if (!consensus_time) return;
    // The first reading after a start may be the previous node's last word: a baseline only.
    if (highest_ && *consensus_time > *highest_) last_advance_ = at;
    if (!highest_ || *consensus_time > *highest_) highest_ = *consensus_time;
}

double Progress::secs_since_advance(Mono now) const {
    return std::chrono::duration<double>(now - last_advance_).count();
}

HealthVerdict judge_health(const HealthObservation& obs) {
    HealthVerdict v;
    const bool past_grace =
        obs.secs_since_spawn > static_cast<double>(spawn_grace_secs + consensus_lag_secs);
    v.child_stuck = past_grace && obs.secs_since_progress > static_cast<double>(consensus_lag_secs);
    v.child_low_memory = obs.memory_usage > low_memory_threshold;
    v.restart = v.child_stuck || v.child_low_memory || !obs.child_running;
    v.alert = v.restart && obs.secs_since_spawn > static_cast<double>(alert_quiet_secs);
    return v;
}

std::string plain_decimal(double value) {
    // Zero is "0" whatever its sign.
    return value == 0.0 ? "0" : base::shortest_decimal(value);
}

double memory_usage_from_free(std::string_view free_output, double total_memory_gib) {
    const std::string_view text = base::trim(free_output);
    double available_mib = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), available_mib);
    if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size()) return 0.0;
    // The divisor 1000 (not 1024) is part of how the threshold was calibrated.
    const double usage = 1.0 - (available_mib / 1000.0) / total_memory_gib;
    return std::isfinite(usage) ? usage : 0.0;
}

std::optional<double> memory_used_ratio(std::string_view meminfo) {
    const auto total = meminfo_field(meminfo, "MemTotal:");
    const auto available = meminfo_field(meminfo, "MemAvailable:");
    if (!total || !available || *total == 0) return std::nullopt;
    const double ratio = 1.0 - static_cast<double>(*available) / static_cast<double>(*total);
    return std::clamp(ratio, 0.0, 1.0);
}

std::optional<double> host_memory_used_ratio() {
    const auto text = read_small_file("/proc/meminfo");
    if (!text) return std::nullopt;
    return memory_used_ratio(*text);
}

std::uint64_t total_memory_bytes(const std::string& meminfo_path, const std::string& cgroup_root) {
    const auto total = mem_total(meminfo_path);
    if (!total) return 0;
    auto limit = cgroup_limit(cgroup_root + "/memory.current", cgroup_root + "/memory.max");
    if (!limit) {
        limit = cgroup_limit(cgroup_root + "/memory/memory.usage_in_bytes",
                             cgroup_root + "/memory/memory.limit_in_bytes");
    }
    return limit ? std::min(*total, *limit) : *total;
}

double total_memory_gib() {
    static const double gib =
        static_cast<double>(total_memory_bytes("/proc/meminfo", "/sys/fs/cgroup")) *
        std::ldexp(1.0, -30);
    return gib;
}

double host_memory_usage() {
    const auto out =
        base::Shell::from_cmd("free -m | head -2 | tail -1 | awk '{print $NF}'").output();
    // A probe that fails reads as plenty of memory, so that it never restarts a node; the
    // failure is said once, until the probe works again.
    static std::string last_failure;
    if (!out) {
        if (out.error().msg != last_failure) {
            last_failure = out.error().msg;
            const std::vector<std::string> named{
                base::named("error", base::cut_chars(last_failure, base::max_quoted_chars))};
            base::lu::warn("the memory probe failed, memory is not watched until it works", named);
            base::crit_msg(fmt::format("{} @@ the memory probe failed @@ {}\n", base::short_cmd(),
                                       base::join(named, " @ ")),
                           __FILE__, __LINE__);
        }
        return 0.0;
    }
    last_failure.clear();
    return memory_usage_from_free(*out, total_memory_gib());
}

std::string bad_state_text(const HealthVerdict& verdict, double memory_usage, bool child_running,
                           std::string_view status) {
    const std::vector<std::string> items{
        base::named("child_stuck", verdict.child_stuck),
        base::named("child_low_memory", verdict.child_low_memory),
        base::named("memory_usage", Shown{plain_decimal(memory_usage)}),
        base::named("child_running", child_running),
        base::named("self.status()", Shown{std::string(status)}),
    };
    return fmt::format("{} @@ visor child in bad state, restarting @@ {}\n", base::short_cmd(),
                       base::join(items, " @ "));
}

}  // namespace net_utils
