#include "spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "io.hpp"

extern char** environ;

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

// The children started here and not yet collected, and whether the visor stops. Each leads a
// group of its own. A child is added under the lock in the same breath as its fork and removed
// under it in the same breath as its collection, so whoever holds the lock sees every child
// of this process either owned or adopted (`reap_adopted`), never between the two.
struct Children {
    std::mutex mutex;
    std::set<pid_t> owned;
    bool stopping = false;
};

Children& children() {
    static Children c;
    return c;
}

// Everything the new process needs, prepared before the fork: the child of a threaded process
// may make async-signal-safe system calls only, so it allocates and looks up nothing.
struct ExecPlan {
    std::vector<std::string> paths;  // where the program may be, tried in order
    std::vector<char*> argv;
    char** envp = nullptr;
    std::array<int, 3> fds{-1, -1, -1};  // the new standard streams; -1 keeps the visor's
    bool die_with_parent = true;
    pid_t parent = 0;
    int report_fd = -1;  // close-on-exec: an exec that succeeds closes it, a failure writes errno
    int max_fd = 0;      // for kernels without close_range
};

// The places a program name is looked for, as execvp does: a name with a slash is a path, a
// bare name goes through PATH (the C library's default when PATH is unset).
std::vector<std::string> program_paths(const std::string& program, bool search_path) {
    if (!search_path || program.find('/') != std::string::npos || program.empty()) return {program};
    const char* env = std::getenv("PATH");
    const std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string_view dir = path.substr(start, end - start);
        out.push_back(dir.empty() ? program : fmt::format("{}/{}", dir, program));
        if (end == path.size()) break;
        start = end + 1;
    }
    return out;
}

// A start that failed in the child: the reason to the parent, and the end.
[[noreturn]] void report_exit(int report_fd, int error) noexcept {
    // A short write leaves the parent with a report it cannot read: it says so.
    (void)!::write(report_fd, &error, sizeof error);
    ::_exit(127);
}

// The child's side, between the fork and the exec. Async-signal-safe system calls only.
[[noreturn]] void exec_child(const ExecPlan& plan) noexcept {
    const auto fail = [&](int error) { report_exit(plan.report_fd, error); };
    if (plan.die_with_parent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail(errno);
        // The parent may have died before the signal was armed: then nobody waits for this.
        if (::getppid() != plan.parent) ::_exit(127);
    }
    if (::setpgid(0, 0) != 0) fail(errno);
    // Every caught or ignored disposition (SIGPIPE is ignored by the visor) back to default;
    // signals stay blocked meanwhile, so no handler of the visor runs here.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
    }
    for (int target = 0; target < 3; ++target) {
        const int from = plan.fds[static_cast<std::size_t>(target)];
        if (from < 0) continue;
        if (from == target) {
            // dup2 onto itself keeps close-on-exec: clear it instead.
            const int flags = ::fcntl(target, F_GETFD);
            if (flags < 0 || ::fcntl(target, F_SETFD, flags & ~FD_CLOEXEC) != 0) fail(errno);
        } else if (::dup2(from, target) < 0) {
            fail(errno);
        }
    }
    // Only descriptors 0 to 2 reach the program (sockets of the runtime are opened without
    // close-on-exec); the report pipe stays until the exec closes it.
    const auto close_between = [&](int first, int last) {
        if (first > last) return;
        if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0)
            return;
        for (int fd = first; fd <= std::min(last, plan.max_fd); ++fd) (void)::close(fd);
    };
    close_between(3, plan.report_fd - 1);
    close_between(plan.report_fd + 1, INT_MAX);
    sigset_t none;
    ::sigemptyset(&none);
    // The one thread of the new process: its mask is the process's.
    if (const int rc = ::pthread_sigmask(SIG_SETMASK, &none, nullptr); rc != 0) fail(rc);
    int error = ENOENT;
    bool denied = false;
    for (const std::string& path : plan.paths) {
        ::execve(path.c_str(), plan.argv.data(), plan.envp);
        error = errno;
        // As execvp: a directory of PATH without the program, or one we may not search, is
        // passed over; any other refusal is the answer.
        if (error == EACCES) {
            denied = true;
        } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
                   error != ETIMEDOUT) {
            fail(error);
        }
    }
    report_exit(plan.report_fd, denied ? EACCES : error);
}

// What the child reported: nothing when it reached its exec.
Result<std::optional<int>> read_report(int fd) {
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &error, sizeof error);
        if (n == 0) return std::optional<int>();
        if (n == static_cast<ssize_t>(sizeof error)) return std::optional<int>(error);
        if (n < 0 && errno == EINTR) continue;
        return err(n < 0 ? os_error(errno) : std::string("a cut report of a refused start"));
    }
}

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

// A small fork and exec of our own rather than posix_spawn, which cannot arm the parent-death
// signal, or Boost.Process, whose launcher hides what runs between the fork and the exec: here
// that is a short list of async-signal-safe calls that can be read in one screen.
Result<pid_t> spawn_clean(const SpawnOptions& options) {
    if (options.argv.empty()) return err("spawn_clean: no program");
    ExecPlan plan;
    plan.paths = program_paths(options.argv.front(), options.search_path);
    plan.argv.reserve(options.argv.size() + 1);
    for (const auto& a : options.argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
    plan.argv.push_back(nullptr);
    plan.envp = environ;
    plan.die_with_parent = options.die_with_parent;
    plan.parent = ::getpid();
    rlimit files{};
    plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < INT_MAX
                      ? static_cast<int>(files.rlim_cur)
                      : 65536;

    UniqueFd null_in;
    if (options.stdin_fd >= 0) {
        plan.fds[0] = options.stdin_fd;
    } else if (options.null_stdin) {
        null_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!null_in.valid()) return err(os_error(errno));
        plan.fds[0] = null_in.get();
    }
    plan.fds[1] = options.stdout_fd;
    plan.fds[2] = options.stderr_fd;
    auto report = make_pipe();
    if (!report) return std::unexpected(report.error());
    // Above the standard streams, which the child replaces.
    if (report->write.get() <= STDERR_FILENO) {
        report->write.reset(::fcntl(report->write.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (!report->write.valid()) return err(os_error(errno));
    }
    plan.report_fd = report->write.get();

    Children& c = children();
    pid_t pid = -1;
    int fork_error = 0;
    {
        // Held across the start, so that an orderly stop either sees the new group or prevents
        // it, and nobody sees the new child unowned.
        const std::lock_guard lock(c.mutex);
        if (c.stopping) return err("the visor is stopping");
        sigset_t all;
        sigset_t old;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        pid = ::fork();
        if (pid == 0) exec_child(plan);
        fork_error = errno;
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (pid > 0) c.owned.insert(pid);
    }
    report->write.reset();
    if (pid < 0) return err(os_error(fork_error));
    const auto refused = read_report(report->read.get());
    if (refused && !*refused) return pid;
    (void)collect(pid);
    if (!refused) return std::unexpected(refused.error());
    return err(os_error(**refused));
}

Result<bool> has_exited(pid_t pid, bool block) {
    siginfo_t info{};
    const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0) {
        if (errno != EINTR) return err(os_error(errno));
    }
    return info.si_pid != 0;
}

Result<int> collect(pid_t pid) {
    if (const auto ended = has_exited(pid, true); !ended) {
        disown(pid);
        return std::unexpected(ended.error());
    }
    // Exited and not yet collected: the group's ID is still the leader's, so this reaches only
    // what it left in its group.
    ::kill(-pid, SIGKILL);
    Children& c = children();
    const std::lock_guard lock(c.mutex);
    c.owned.erase(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR) return err(os_error(errno));
    }
    return status;
}

void disown(pid_t pid) {
    Children& c = children();
    const std::lock_guard lock(c.mutex);
    c.owned.erase(pid);
}

void stop_all_groups() {
    stop_all_groups_but(-1);
}

void stop_all_groups_but(pid_t spared) {
    Children& c = children();
    const std::lock_guard lock(c.mutex);
    c.stopping = true;
    // Every owned child is uncollected: each group is still its leader's.
    for (const pid_t pgid : c.owned)
        if (pgid != spared) ::kill(-pgid, SIGKILL);
}

GentleStop stop_gently(pid_t pid, double grace_secs) {
    const auto signal_if_owned = [pid](int sig, bool group) {
        bool owned = false;
        with_owned_children([&](const std::set<pid_t>& o) {
            owned = o.contains(pid);
            if (!owned) return;
            if (group) ::kill(-pid, sig);
            ::kill(pid, sig);
        });
        return owned;
    };
    if (!signal_if_owned(SIGTERM, false)) return GentleStop::not_owned;
    const auto start = Clock::now();
    for (;;) {
        // An error means its owner collected it meanwhile: it has ended.
        const auto exited = has_exited(pid, false);
        if (!exited || *exited) return GentleStop::ended;
        if (secs_since(start) >= grace_secs) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return signal_if_owned(SIGKILL, true) ? GentleStop::killed : GentleStop::ended;
}

bool stopping() {
    Children& c = children();
    const std::lock_guard lock(c.mutex);
    return c.stopping;
}

void with_owned_children(const std::function<void(const std::set<pid_t>&)>& f) {
    Children& c = children();
    const std::lock_guard lock(c.mutex);
    f(c.owned);
}

std::string end_text(bool signaled, int code) {
    if (!signaled) return fmt::format("exit status: {}", code);
    const char* abbrev = ::sigabbrev_np(code);
    return fmt::format("signal: {} (SIG{})", code, abbrev != nullptr ? abbrev : "?");
}

std::string wait_status_text(int status) {
    if (WIFEXITED(status)) return end_text(false, WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return end_text(true, WTERMSIG(status)) + (WCOREDUMP(status) ? " (core dumped)" : "");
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
            const int error = errno;
            ::kill(-*pid, SIGKILL);
            (void)collect(*pid);
            return err(os_error(error));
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
        const Result<bool> ended = has_exited(*pid, killed);
        if (!ended) {
            disown(*pid);
            return std::unexpected(ended.error());
        }
        if (*ended) break;
        if (run.deadline_secs > 0 && secs_since(started) >= run.deadline_secs) {
            result.timed_out = true;
            killed = true;
            ::kill(-*pid, SIGKILL);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Whatever the program left running in its group ends with it, before it is collected.
    const Result<int> status = collect(*pid);
    if (!status) return std::unexpected(status.error());
    result.wait_status = *status;
    return result;
}

}  // namespace base
