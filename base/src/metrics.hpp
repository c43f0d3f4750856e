#pragma once
// The visor's figures for fleet monitoring: one process-wide record that the modules update as
// things happen, rendered as Prometheus text exposition into the file named by
// $QV_VISOR_METRICS_FILE (for node_exporter's textfile collector) once per loop iteration.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "failure.hpp"
#include "time.hpp"

namespace base::metrics {

enum class CritOutcome { Sent, Suppressed, Failed };
// Why a critical message went nowhere; each is also counted as the outcome "suppressed".
enum class CritSuppressed { IgnoreList, RateLimit, Chain, NoChat };
// Why a node process was created.
enum class StartReason { First, Dead, Stuck, LowMemory, Update };
// Where an update of the node binary failed (the installed build then keeps running).
enum class UpdateFailure { Download, Checksum, Signature, VersionCheck, Install };

// The visor is alive and its loop moves: every watchdog ping, also inside a long download or a
// start pass. Its staleness is what tells a dead or stuck visor from a quiet one.
void heartbeat(Time now = Time::now());
// The visor's own start.
void visor_started(Time now = Time::now());

// A node survived its first five seconds. `n_restarts` is the visor's own count (the first start
// included), as in its status line.
void node_started(pid_t pid, Time start_time, std::uint64_t n_restarts,
                  std::uint64_t active_binary_height);
// The node is down (killed, or found dead): `n_restarts` is the visor's count when known.
void node_stopped(std::optional<std::uint64_t> n_restarts = std::nullopt);
// A node process was created (each start pass counts), and why.
void node_spawned(StartReason reason);
// How the node that ended last ended: its exit code, or the signal that ended it.
void node_ended(bool signaled, int code_or_signal);
// One health check: what was observed and what was decided. No consensus time means the node
// has written none that could be read.
void health_checked(bool node_running, bool stuck, bool low_memory,
                    std::optional<Time> consensus_time, Time now, double memory_used_ratio,
                    std::optional<std::uint64_t> node_height = std::nullopt);
// The build the node runs, or the next start will run: known from the start, before any node.
void active_binary_height(std::uint64_t height);
// The binary server answered the build index query.
void remote_binary_height(std::uint64_t height, Time now = Time::now());
void index_query_failed();
void download_failed();
void update_failed(UpdateFailure reason);
// A new build was installed over the node binary.
void update_installed(Time now = Time::now());
void crit_msg_outcome(CritOutcome outcome);
void crit_msg_suppressed(CritSuppressed reason);

// The whole record as Prometheus text exposition.
std::string render();

// One short line for the service manager's status: node, build, restarts, last verdict.
std::string status_line();

// Writes `text` to `path` through a temporary file beside it and one rename, so that a reader
// sees either the old or the new file, never a part. The file is readable by all: the exporter
// runs as another user.
Result<void> write_atomically(const std::string& path, std::string_view text);

// Renders and writes the record to `path` (nothing when it is empty); a failure is reported on
// the console once per distinct cause and never stops the visor.
void write_metrics_file(const std::string& path);

}  // namespace base::metrics
