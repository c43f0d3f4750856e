#pragma once
// The one node process the visor supervises.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "failure.hpp"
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
    bool has_pidfd() const { return pidfd_ >= 0; }
    const std::optional<ExitStatus>& exit_status() const { return status_; }

    // Non-blocking: true once the process has exited (collecting it then); an error when the
    // kernel refuses the query.
    base::Result<bool> try_collect();
    // SIGKILL unless already collected (resent every second while sending fails), then the
    // blocking wait; an error when the wait fails.
    base::Result<void> kill_and_collect();

  private:
    ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    base::Result<bool> wait(bool block);
    void release();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<ExitStatus> status_;
};

// pelt_dir + "/data/visor_child_stderr/" + (date + 20 days, "%Y%m%d") + "/" + height + "/" +
// ("%Y-%m-%dT%H:%M:%SZ"), both dates from the one clock reading `now`.
std::string child_err_fln(std::string_view pelt_dir, std::uint64_t active_binary_height,
                          base::Time now);

class VisorChild {
  public:
    VisorChild();
    ~VisorChild();
    VisorChild(const VisorChild&) = delete;
    VisorChild& operator=(const VisorChild&) = delete;

    std::string status() const;
    void log_status();
    std::uint64_t kill();
    boost::asio::awaitable<void> spawn(std::string binary_path, std::vector<std::string> args,
                                       std::uint64_t active_binary_height);
    bool should_restart();
    // `should_restart` with the clock reading supplied by `clock`.
    bool should_restart_at(const std::function<base::Time()>& clock);

    // Start passes until a spawned node survives its first five seconds.
    boost::asio::awaitable<void> restart(std::string binary_path, std::vector<std::string> args,
                                         std::uint64_t active_binary_height);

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
};

}  // namespace net_utils
