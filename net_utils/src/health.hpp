#pragma once
// Whether the node must be restarted: the decision on plain observations, and the host memory
// probe it needs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "time.hpp"

namespace net_utils {

// A fresh node gets this long before a consensus time that stands still counts against it.
inline constexpr std::int64_t spawn_grace_secs = 300;
// The consensus time may stand still this long before the node counts as stuck.
inline constexpr std::int64_t consensus_lag_secs = 600;
// No alert this soon after a spawn: a node that just started has not had its chance yet.
inline constexpr std::int64_t alert_quiet_secs = 10;
// Above this fraction of memory in use the node is restarted to give memory back.
inline constexpr double low_memory_threshold = 0.95;

// When the node last made progress: its consensus time rising above every value read since the
// node started. A node catching up (hours behind, but advancing) makes progress; one whose time
// stands still does not, wherever that time lies, in the past or in the future. Measured on the
// monotonic clock, so that a step of the wall clock changes nothing.
class Progress {
  public:
    using Mono = std::chrono::steady_clock::time_point;
    explicit Progress(Mono start) : last_advance_(start) {}

    // A new node: its first reading is its baseline, and its time to advance counts from here.
    void node_started(Mono at);
    // One reading of the node state file; nothing when it is missing or unreadable.
    void observe(const std::optional<base::Time>& consensus_time, Mono at);
    // Monotonic seconds since the last advance (or the node's start, when it has not advanced).
    double secs_since_advance(Mono now) const;
    Mono last_advance() const { return last_advance_; }
    const std::optional<base::Time>& highest() const { return highest_; }
    // The bookkeeping an earlier image of the visor kept for the node it hands over.
    void restore(std::optional<base::Time> highest, Mono last_advance) {
        highest_ = highest;
        last_advance_ = last_advance;
    }

  private:
    std::optional<base::Time> highest_;
    Mono last_advance_;
};

struct HealthObservation {
    bool child_running = false;
    // Since the most recent spawn (or the record's construction), on the monotonic clock.
    double secs_since_spawn = 0.0;
    // Since the node's consensus time last advanced (`Progress`), on the monotonic clock.
    double secs_since_progress = 0.0;
    double memory_usage = 0.0;
};

struct HealthVerdict {
    bool child_stuck = false;
    bool child_low_memory = false;
    bool restart = false;  // stuck, short of memory, or not running
    bool alert = false;    // a restart worth a critical message
};

HealthVerdict judge_health(const HealthObservation& obs);

// A value whose diagnostic form is already the text to show (a figure in its plain decimal).
struct Shown {
    std::string text;
    std::string diag() const { return text; }
};

// Shortest decimal that reads back as `value`, never with an exponent: 0, 1, 0.968, 0.0000001.
std::string plain_decimal(double value);

// 1 - (available MiB / 1000) / total GiB from the probe's output; 0.0 when it is not a number.
double memory_usage_from_free(std::string_view free_output, double total_memory_gib);

// 1 - MemAvailable / MemTotal of a /proc/meminfo text, within [0, 1]; nothing when either is
// missing or MemTotal is 0. The share of memory in use as monitoring expects it, unlike
// `memory_usage_from_free`, whose calibration the restart decision keeps.
std::optional<double> memory_used_ratio(std::string_view meminfo);

// `memory_used_ratio` of this host's /proc/meminfo.
std::optional<double> host_memory_used_ratio();

// MemTotal in bytes, lowered to the control group's limit when that is smaller (v2, else v1);
// 0 when MemTotal cannot be read.
std::uint64_t total_memory_bytes(const std::string& meminfo_path, const std::string& cgroup_root);

// The host's total memory for this process in GiB, read once per process.
double total_memory_gib();

// Fraction of the host's memory in use; 0.0 whenever the probe fails.
double host_memory_usage();

// Each read of a searched file takes this many bytes; the search holds one chunk and the tail of
// the one before, whatever the size of the file.
inline constexpr std::size_t search_chunk_bytes = std::size_t{64} * 1024;

// Whether the file holds `needle` as raw bytes, anywhere, whatever else the file holds (a node
// that dies in the middle of a character leaves bytes that are not UTF-8). No when the file
// cannot be opened or read, or is not a regular file (see the definition for why).
bool file_holds_bytes(const std::string& path, std::string_view needle,
                      std::size_t chunk = search_chunk_bytes);

// Whether a dead node's error stream reports a configuration error ("CONFIGURATION ERROR").
bool error_stream_has_config_error(const std::string& path);

// The critical message text for a node in bad state.
std::string bad_state_text(const HealthVerdict& verdict, double memory_usage, bool child_running,
                           std::string_view status);

}  // namespace net_utils
