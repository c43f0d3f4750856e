#pragma once
// What one image of the visor tells the next when it re-executes itself in place (SIGHUP): the
// node it supervises, its bookkeeping and the service manager's settings, in a sealed memory file
// whose descriptor, with the lock's, is the only one that survives the exec. The new image
// believes none of it until the kernel agrees: the node must be its own unreaped child, started at
// the recorded moment and running this install's node binary.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure.hpp"
#include "io.hpp"

namespace net_utils {

// The record's layout; a record of any other format is not read.
inline constexpr int k_handover_format = 1;
// A record is a few hundred bytes; anything near this is not one.
inline constexpr std::size_t k_handover_cap = 64 << 10;
// The environment variable that names the two inherited descriptors, "<lock fd>,<record fd>".
inline constexpr std::string_view k_reexec_env = "QV_VISOR_REEXEC_FDS";

struct HandoverNode {
    pid_t pid = 0;
    // Field 22 of /proc/<pid>/stat: the kernel's own start time, which a reused pid cannot share.
    std::uint64_t start_ticks = 0;
    std::string err_fln;
    // The wall time the status line shows, and the spawn and the last advance of the consensus
    // time on the monotonic clock, which an exec does not reset.
    std::int64_t start_time_unix_nanos = 0;
    std::int64_t start_mono_nanos = 0;
    std::int64_t last_advance_mono_nanos = 0;
    std::optional<std::int64_t> highest_consensus_unix_nanos;
    std::vector<std::string> args;
    bool operator==(const HandoverNode&) const = default;
};

struct Handover {
    int format = k_handover_format;
    pid_t visor_pid = 0;
    std::string program;
    std::string binary_path;
    std::optional<HandoverNode> node;
    std::uint64_t n_restarts = 0;
    std::uint64_t active_binary_height = 0;
    std::optional<std::string> installed_sha256;
    std::optional<std::int64_t> last_crit_alert_mono_nanos;
    std::string notify_socket;
    std::optional<std::int64_t> watchdog_usec;
    bool operator==(const Handover&) const = default;
};

std::string render_handover(const Handover& handover);
// The record from its bytes; an error that names the first field that is missing, of the wrong
// type or out of range.
base::Result<Handover> parse_handover(std::string_view bytes);

// The node as the kernel shows it to the new image.
struct NodeSeen {
    enum class Kin { not_child, running, exited };
    Kin kin = Kin::not_child;
    std::optional<std::uint64_t> start_ticks;
    std::string exe;  // the link /proc/<pid>/exe, empty when unreadable (an exited node)
};
// waitid(WNOWAIT) on `pid`, which proves it an unreaped child of this process without collecting
// it, then its start time and program from /proc.
NodeSeen see_node(pid_t pid);

// What the new image knows of the world it woke up in.
struct World {
    pid_t self = 0;
    std::int64_t now_mono_nanos = 0;
    std::string binary_path;
    std::optional<std::string> binary_sha256;
    NodeSeen node;
};
// Each field against the world; the first that disagrees is the error.
base::Result<void> check_handover(const Handover& handover, const World& world);

// "<lock fd>,<record fd>" from the environment's text; nothing when absent or malformed.
struct ReexecFds {
    int lock_fd = -1;
    int record_fd = -1;
};
std::optional<ReexecFds> parse_reexec_fds(const char* text);
std::string render_reexec_fds(const ReexecFds& fds);

// A sealed, close-on-exec memory file holding `bytes`; its descriptor.
base::Result<base::UniqueFd> seal_record(std::string_view bytes);
// The bytes of a record written by `seal_record`: anything else at `fd` (a file, a pipe, a memory
// file that can still be written) is refused.
base::Result<std::string> read_sealed_record(int fd);

// The monotonic clock as nanoseconds, the form the record keeps.
std::int64_t mono_nanos_now();

}  // namespace net_utils
