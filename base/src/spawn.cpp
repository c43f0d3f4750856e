#include "spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "io.hpp"

extern char** environ;

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

// The groups of everything started and not yet known to be gone, and whether the visor stops.
struct Groups {
    std::mutex mutex;
    std::set<pid_t> live;
    bool stopping = false;
};

Groups& groups() {
    static Groups g;
    return g;
}

class SpawnSetup {
  public:
    SpawnSetup() {
        actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    }
    ~SpawnSetup() {
        if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
        if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    Result<void> prepare(const SpawnOptions& o) {
        if (!actions_ok_ || !attr_ok_) return err("posix_spawn set-up failed");
        int rc = 0;
        if (o.stdin_fd >= 0) {
            rc = ::posix_spawn_file_actions_adddup2(&actions_, o.stdin_fd, STDIN_FILENO);
        } else if (o.null_stdin) {
            rc = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY,
                                                    0);
        }
        if (rc == 0 && o.stdout_fd >= 0)
            rc = ::posix_spawn_file_actions_adddup2(&actions_, o.stdout_fd, STDOUT_FILENO);
        if (rc == 0 && o.stderr_fd >= 0)
            rc = ::posix_spawn_file_actions_adddup2(&actions_, o.stderr_fd, STDERR_FILENO);
        // Sockets of the runtime are opened without close-on-exec: close them all the same.
        if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
        sigset_t none;
        sigemptyset(&none);
        // Every caught or ignored disposition (SIGPIPE is ignored by the visor) back to default.
        sigset_t all;
        sigfillset(&all);
        if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &none);
        if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
        if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr_, 0);
        if (rc == 0)
            rc = ::posix_spawnattr_setflags(
                &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
        if (rc != 0) return err(os_error(rc));
        return {};
    }

    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attr() { return &attr_; }

  private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
    bool actions_ok_ = false;
    bool attr_ok_ = false;
};

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return err(os_error(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

double secs_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

Result<pid_t> spawn_clean(const SpawnOptions& options) {
    if (options.argv.empty()) return err("spawn_clean: no program");
    SpawnSetup setup;
    if (auto ready = setup.prepare(options); !ready) return std::unexpected(ready.error());

    std::vector<char*> argv;
    argv.reserve(options.argv.size() + 1);
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    Groups& g = groups();
    // Held across the start, so that an orderly stop either sees the new group or prevents it.
    const std::lock_guard lock(g.mutex);
    if (g.stopping) return err("the visor is stopping");
    pid_t pid = -1;
    const int rc =
        options.search_path
            ? ::posix_spawnp(&pid, argv[0], setup.actions(), setup.attr(), argv.data(), environ)
            : ::posix_spawn(&pid, argv[0], setup.actions(), setup.attr(), argv.data(), environ);
    if (rc != 0) return err(os_error(rc));
    g.live.insert(pid);
    return pid;
}

void forget_group(pid_t pgid) {
    Groups& g = groups();
    const std::lock_guard lock(g.mutex);
    g.live.erase(pgid);
}

void stop_all_groups() {
    Groups& g = groups();
    const std::lock_guard lock(g.mutex);
    g.stopping = true;
    for (const pid_t pgid : g.live) ::kill(-pgid, SIGKILL);
}

bool stopping() {
    Groups& g = groups();
    const std::lock_guard lock(g.mutex);
    return g.stopping;
}

bool kill_group(pid_t pgid, double grace_secs) {
    if (pgid <= 1) return true;
    if (::kill(-pgid, SIGKILL) != 0 && errno == ESRCH) return true;
    const auto start = Clock::now();
    // Members end within moments of SIGKILL; a zombie still counts until its parent collects it.
    while (::kill(-pgid, 0) == 0) {
        if (secs_since(start) >= grace_secs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

Result<int> reap(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return err(os_error(errno));
    }
}

std::string wait_status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* abbrev = ::sigabbrev_np(sig);
        return fmt::format("signal: {} (SIG{}){}", sig, abbrev != nullptr ? abbrev : "?",
                           WCOREDUMP(status) ? " (core dumped)" : "");
    }
    return fmt::format("wait status: {}", status);
}

std::string RunResult::describe(const RunOptions& options) const {
    if (timed_out) return fmt::format("timed out after {} s", options.deadline_secs);
    if (out_overflow) return fmt::format("more than {} bytes of output", options.out_cap);
    return wait_status_text(wait_status);
}

Result<RunResult> run_program(const SpawnOptions& spawn, const RunOptions& run) {
    std::optional<Pipe> out_pipe;
    std::optional<Pipe> err_pipe;
    SpawnOptions o = spawn;
    if (run.capture) {
        auto out = make_pipe();
        auto err = make_pipe();
        if (!out) return std::unexpected(out.error());
        if (!err) return std::unexpected(err.error());
        out_pipe = std::move(*out);
        err_pipe = std::move(*err);
        o.stdout_fd = out_pipe->write.get();
        o.stderr_fd = err_pipe->write.get();
    }
    std::optional<Pipe> in_pipe;
    if (!run.stdin_data.empty()) {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        in_pipe = std::move(*p);
        o.stdin_fd = in_pipe->read.get();
    } else if (o.stdin_fd < 0) {
        o.null_stdin = true;
    }
    const auto started = Clock::now();
    const Result<pid_t> pid = spawn_clean(o);
    // Our copies of the child's ends must go, or the pipes never reach their end.
    if (out_pipe) out_pipe->write.reset();
    if (err_pipe) err_pipe->write.reset();
    if (in_pipe) in_pipe->read.reset();
    if (!pid) return std::unexpected(pid.error());

    RunResult result;
    std::string_view to_write = run.stdin_data;
    if (in_pipe) set_nonblocking(in_pipe->write.get());
    std::array<pollfd, 3> fds{pollfd{out_pipe ? out_pipe->read.get() : -1, POLLIN, 0},
                              pollfd{err_pipe ? err_pipe->read.get() : -1, POLLIN, 0},
                              pollfd{in_pipe ? in_pipe->write.get() : -1, POLLOUT, 0}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    const std::array<std::size_t, 2> caps{run.out_cap, run.err_cap};
    bool killed = false;
    std::optional<Clock::time_point> killed_at;
    char buf[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
        int timeout_ms = -1;
        if (killed_at) {
            // A descendant that left the group may hold the pipes open: stop listening soon.
            const double left = 1.0 - secs_since(*killed_at);
            if (left <= 0) break;
            timeout_ms = static_cast<int>(left * 1000) + 1;
        } else if (run.deadline_secs > 0) {
            const double left = run.deadline_secs - secs_since(started);
            if (left <= 0) {
                result.timed_out = true;
                killed = true;
                killed_at = Clock::now();
                ::kill(-*pid, SIGKILL);
                continue;
            }
            timeout_ms = static_cast<int>(left * 1000) + 1;
        }
        const int n = ::poll(fds.data(), fds.size(), timeout_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::kill(-*pid, SIGKILL);
            (void)reap(*pid);
            forget_group(*pid);
            return err(os_error(errno));
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const ssize_t w = ::write(fds[2].fd, to_write.data(), to_write.size());
            if (w > 0) to_write.remove_prefix(static_cast<std::size_t>(w));
            if (w < 0 && errno != EAGAIN && errno != EINTR) to_write = {};
            if (to_write.empty()) {
                in_pipe->write.reset();
                fds[2].fd = -1;
            }
        }
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (r <= 0) {
                fds[i].fd = -1;
                continue;
            }
            std::string& sink = *sinks[i];
            const std::size_t room = caps[i] - std::min(caps[i], sink.size());
            sink.append(buf, std::min(room, static_cast<std::size_t>(r)));
            if (i == 0 && static_cast<std::size_t>(r) > room && !killed) {
                result.out_overflow = true;
                killed = true;
                killed_at = Clock::now();
                ::kill(-*pid, SIGKILL);
            }
        }
    }
    // The program may have closed its output and still run: the deadline holds for the wait too.
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(*pid, &status, killed ? 0 : WNOHANG);
        if (r == *pid) {
            result.wait_status = status;
            break;
        }
        if (r < 0 && errno != EINTR) {
            forget_group(*pid);
            return err(os_error(errno));
        }
        if (r == 0) {
            if (run.deadline_secs > 0 && secs_since(started) >= run.deadline_secs) {
                result.timed_out = true;
                killed = true;
                ::kill(-*pid, SIGKILL);
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Whatever the program left running in its group ends with it.
    ::kill(-*pid, SIGKILL);
    forget_group(*pid);
    return result;
}

}  // namespace base
