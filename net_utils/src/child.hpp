#pragma once
// The one node process the visor supervises.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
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
#include "time.hpp"

namespace net_utils {

// How a collected process ended.
struct ExitStatus {
    bool signaled = false;  // ended by a signal rather than by exiting
    int code = 0;           // the exit code, or the signal number when signaled
    bool operator==(const ExitStatus&) const = default;
};

// A spawned process: pid, its pidfd when the kernel gives one, the exit status once collected.
// It is collected exactly once; dropping one that was never collected kills and collects it, so
// no zombie and no orphan outlives its owner.
class ChildProcess {
  public:
    // Starts `path` (no shell, no search) with `args` after the program name, its standard error
    // on `stderr_fd`, standard input and output, environment and directory inherited. No other
    // descriptor reaches the new process.
    static base::Result<ChildProcess> spawn(const std::string& path,
                                            const std::vector<std::string>& args, int stderr_fd);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    bool has_pidfd() const { return pidfd_.valid(); }
    const std::optional<ExitStatus>& exit_status() const { return status_; }

    // Non-blocking: true once the process has exited (collecting it then); an error when the
    // kernel refuses the query.
    base::Result<bool> try_collect();
    // SIGKILL to the process and its group unless already collected, resent every second while
    // sending fails (`on_refused` hears each refusal) until `give_up_secs`; then the blocking
    // wait. An error when the wait fails or sending was given up.
    base::Result<void> kill_and_collect(
        double give_up_secs = std::numeric_limits<double>::infinity(),
        const std::function<void(int error)>& on_refused = {});
    // SIGKILL to what is left of the process's group, and up to `grace_secs` for it to go.
    bool kill_group_members(double grace_secs) const;

  private:
    ChildProcess(pid_t pid, base::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    base::Result<bool> wait(bool block);
    void release();

    pid_t pid_ = -1;
    base::UniqueFd pidfd_;
    std::optional<ExitStatus> status_;
};

// Runs `binary_path --version` itself (no shell), within a deadline; an error unless it exits 0.
base::Result<void> version_gate(const std::string& binary_path, double deadline_secs = 30.0);

// pelt_dir + "/data/visor_child_stderr/" + (date + 20 days, "%Y%m%d") + "/" + height + "/" +
// ("%Y-%m-%dT%H:%M:%SZ"), both dates from the one clock reading `now`.
std::string child_err_fln(std::string_view pelt_dir, std::uint64_t active_binary_height,
                          base::Time now);

// The node's state as the outside sees it, now: the service manager's status line and the
// metrics file. Called whenever that state changes and at least once per loop period.
void report_state();

class VisorChild {
  public:
    VisorChild();
    ~VisorChild();
    VisorChild(const VisorChild&) = delete;
    VisorChild& operator=(const VisorChild&) = delete;

    std::string status() const;
    // Writes the status line when it differs from the last one written.
    void log_status();
    // Kills and collects the node with its whole process group and what still writes to its
    // error stream, runs "pkill run-client", then counts a restart (also when there was no
    // node). Blocks until the node is gone.
    std::uint64_t kill();
    // One start pass's start: version gate, error-stream file, stray check, then the node.
    // An error when the system refuses to start the binary; other failures are fatal stops.
    boost::asio::awaitable<base::Result<void>> spawn(std::string binary_path,
                                                     std::vector<std::string> args,
                                                     std::uint64_t active_binary_height);
    // Whether the node must be restarted (dead, stuck or short of memory); raises the critical
    // message "visor child in bad state, restarting", and stops the visor on a configuration
    // error of a dead node. Collects a node that has exited.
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

    // True while the spawned process has not exited (a non-blocking query; collects an exit).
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
};

}  // namespace net_utils
