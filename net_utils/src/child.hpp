#pragma once
// The one node process the visor supervises.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "failure.hpp"
#include "health.hpp"
#include "io.hpp"
#include "metrics.hpp"
#include "settings.hpp"
#include "time.hpp"

namespace net_utils {

// How a collected process ended.
struct ExitStatus {
    bool signaled = false;  // ended by a signal rather than by exiting
    int code = 0;           // the exit code, or the signal number when signaled
    bool operator==(const ExitStatus&) const = default;
};

// A spawned process: pid, its pidfd when the kernel gives one, the exit status once it exited.
// It is collected exactly once, and only by `kill_and_collect`: until then its ID, and its
// group's, cannot pass to another process, so signalling either reaches only what it started.
// Dropping one that was never collected kills and collects it, so no zombie and no orphan
// outlives its owner.
class ChildProcess {
  public:
    // Starts `path` (no shell, no search) with `args` after the program name, its standard error
    // on `stderr_fd`, standard input and output, environment and directory inherited. No other
    // descriptor reaches the new process, and it keeps running when the visor dies.
    static base::Result<ChildProcess> spawn(const std::string& path,
                                            const std::vector<std::string>& args, int stderr_fd);

    // An uncollected child this process already has: the node an earlier image of the visor
    // started, which the exec kept. A new process descriptor is opened for it.
    static ChildProcess take_over(pid_t pid);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    bool has_pidfd() const { return pidfd_.valid(); }
    const std::optional<ExitStatus>& exit_status() const { return status_; }

    // Non-blocking: true once the process has exited (its exit status is then known); an error
    // when the kernel refuses the query. The process is not collected here.
    base::Result<bool> poll_exit();
    // SIGKILL to the process and its group unless it has exited, resent every second while
    // sending fails (`on_refused` hears each refusal) until `give_up_secs`; then the blocking
    // wait for its exit, SIGKILL to what is left of its group, and its collection. An error
    // when a wait fails or sending was given up.
    base::Result<void> kill_and_collect(
        double give_up_secs = std::numeric_limits<double>::infinity(),
        const std::function<void(int error)>& on_refused = {});

  private:
    ChildProcess(pid_t pid, base::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    base::Result<bool> wait_exit(bool block);
    void release();

    pid_t pid_ = -1;
    base::UniqueFd pidfd_;
    std::optional<ExitStatus> status_;
    bool collected_ = false;
};

// Why `binary_path --version` did not pass, and whether the trouble may pass by itself (the
// check could not be started for want of processes or memory, gave no answer in time, or was
// ended by a signal) rather than being the build's own answer.
struct VersionCheckFailure {
    std::string reason;
    bool passing = false;
};
// Runs `binary_path --version` itself (no shell), within a deadline; it passes when it exits 0.
std::expected<void, VersionCheckFailure> check_version(const std::string& binary_path,
                                                       double deadline_secs = 30.0);
// The same, as an error value that carries only the reason.
base::Result<void> version_gate(const std::string& binary_path, double deadline_secs = 30.0);

// How long a healthy node being replaced, or stopped with the visor, has to end after SIGTERM
// before SIGKILL (the settings' QV_VISOR_STOP_GRACE_SECS). The unit's TimeoutStopSec must
// exceed it.
double stop_grace_secs();

// Why a node is started after a restart decision: none before it (the first), the one before it
// exited, or it was stuck or short of memory.
base::metrics::StartReason start_reason_of(const std::optional<ExitStatus>& ended, bool had_node,
                                           const HealthVerdict& verdict);

// The node now running (spawned and not yet killed), for the orderly stop; 0 when none.
pid_t running_node_pid();

// pelt_dir + "/data/visor_child_stderr/" + (date + 20 days, "%Y%m%d") + "/" + height + "/" +
// ("%Y-%m-%dT%H:%M:%SZ"), both dates from the one clock reading `now`.
std::string child_err_fln(std::string_view pelt_dir, std::uint64_t active_binary_height,
                          base::Time now);

// The node's state as the outside sees it, now: the service manager's status line and the
// metrics file. Called whenever that state changes and at least once per loop period.
void report_state();
// The figures alone, to the metrics file the settings name.
void write_metrics();

// The running node's bookkeeping, as one image of the visor hands it to the next.
struct NodeBookkeeping {
    pid_t pid = 0;
    std::string err_fln;
    base::Time start_time;
    std::chrono::steady_clock::time_point start_mono;
    std::chrono::steady_clock::time_point last_advance;
    std::optional<base::Time> highest_consensus_time;
};

class VisorChild {
  public:
    VisorChild();
    ~VisorChild();
    VisorChild(const VisorChild&) = delete;
    VisorChild& operator=(const VisorChild&) = delete;

    std::string status() const;
    // Writes the status line when it differs from the last one written.
    void log_status();
    // How a node is stopped: a dead, stuck or starved node at once (SIGKILL); a healthy one
    // being replaced gently (SIGTERM, then SIGKILL after the grace period), so that it is not
    // cut off in the middle of a write.
    enum class Stop { at_once, gently };
    // Stops, kills and collects the node with its whole process group and everything it left
    // behind (which re-parented to the visor, its child subreaper), says how it ended, then
    // counts a restart (also when there was no node). Blocks until the node is gone.
    std::uint64_t kill(Stop how = Stop::at_once);
    // One start pass's start: version gate, error-stream file, stray check, then the node.
    // An error when the system refuses to start the binary; other failures are fatal stops.
    boost::asio::awaitable<base::Result<void>> spawn(std::string binary_path,
                                                     std::vector<std::string> args,
                                                     std::uint64_t active_binary_height);
    // Whether the node must be restarted (dead, stuck or short of memory); raises the critical
    // message "visor child in bad state, restarting", and stops the visor on a configuration
    // error of a dead node. Notices a node that has exited; the kill step collects it.
    bool should_restart();
    // `should_restart` with the clocks shifted by `shift_secs` (both the wall and the monotonic).
    bool should_restart_at(double shift_secs);

    // Called between start passes whose node did not survive: the index of a newer build
    // installed meanwhile, which the next pass starts, or nothing.
    using BetweenPasses = std::function<std::optional<std::uint64_t>()>;
    // Start passes until a spawned node survives its first five seconds.
    boost::asio::awaitable<void> restart(std::string binary_path, std::vector<std::string> args,
                                         std::uint64_t active_binary_height,
                                         BetweenPasses between_passes = {});

    // The node's bookkeeping for the next image; nothing while no node was spawned.
    std::optional<NodeBookkeeping> bookkeeping() const;
    // Supervises a node an earlier image of the visor started and handed over (its proof
    // checked by the caller) as though this one had spawned it.
    void take_over(const NodeBookkeeping& node, std::uint64_t n_restarts,
                   std::uint64_t active_binary_height);

    // True while the spawned process has not exited (a non-blocking query).
    bool running();

    std::uint64_t n_restarts() const { return n_restarts_; }
    const base::Time& start_time() const { return start_time_; }
    // The most recently spawned process and its error-stream file, if any.
    const ChildProcess* process() const;
    std::optional<std::string> err_fln() const;

  private:
    std::string last_status_;
    struct Current;
    std::unique_ptr<Current> current_;
    std::uint64_t n_restarts_ = 0;
    // Why the next node will be started: the last restart decision, or a new build.
    base::metrics::StartReason start_reason_ = base::metrics::StartReason::First;
    base::Time start_time_;
    // The same moment on the monotonic clock: ages measured on the visor's own timeline.
    std::chrono::steady_clock::time_point start_mono_ = std::chrono::steady_clock::now();
    // When the node's consensus time last advanced.
    Progress progress_{start_mono_};
    // A dead node that reported a configuration error stops the visor.
    void stop_on_config_error();
    // One console line with the reason for a restart of a node that was started, whatever
    // becomes of the critical message.
    void say_why(const HealthVerdict& verdict, double memory_usage,
                 const std::optional<base::Time>& consensus_time, const base::Time& now,
                 double secs_since_progress) const;
    // The node killed and collected, and everything it left behind ended.
    void end_node();
};

}  // namespace net_utils
