#include "spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "io.hpp"
#include "pidfd.hpp"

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
    // Bit n-1 set: signal n is ignored or caught here and goes back to its default there.
    std::uint64_t to_default = ~std::uint64_t{0};
};

// The signals this process ignores or catches, from the kernel's own account (SigIgn and
// SigCgt): the child resets those few rather than every signal there is. Every signal when the
// account cannot be read. Only a disposition another thread changes in the same moment could
// slip by; the visor sets its own before it starts anything.
std::uint64_t non_default_signals() {
    constexpr std::uint64_t all = ~std::uint64_t{0};
    const Result<std::string> status = read_file("/proc/self/status", 64 << 10);
    if (!status) return all;
    std::uint64_t mask = 0;
    for (const std::string_view field : {"\nSigIgn:", "\nSigCgt:"}) {
        const std::size_t at = status->find(field);
        if (at == std::string::npos) return all;
        const std::size_t start = status->find_first_not_of(" \t", at + field.size());
        if (start == std::string::npos) return all;
        std::uint64_t bits = 0;
        const char* first = status->data() + start;
        const char* last = status->data() + status->size();
        const auto [end, ec] = std::from_chars(first, last, bits, 16);
        if (ec != std::errc() || end == first) return all;
        mask |= bits;
    }
    return mask;
}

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
    for (int sig = 1; sig < NSIG && sig <= 64; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        if (((plan.to_default >> (sig - 1)) & 1U) != 0) (void)::sigaction(sig, &dfl, nullptr);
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
    // close-on-exec); the report pipe stays until the exec closes it. Two calls whatever the
    // descriptor limit: every kernel the visor runs on has close_range, and one without it is
    // told as a refused start rather than answered with a close per possible descriptor.
    if (plan.report_fd > 3 && ::close_range(3, static_cast<unsigned>(plan.report_fd - 1), 0) != 0)
        fail(errno);
    if (::close_range(static_cast<unsigned>(plan.report_fd + 1), ~0U, 0) != 0) fail(errno);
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

double secs_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// A small fork and exec of our own. posix_spawn cannot arm the parent-death signal. Boost.Process
// v2 (Boost 1.81) has the initializers for the rest, but its launchers run the Asio context's
// fork notification in the child (which allocates and locks in the child of a threaded
// process), fork with signals unblocked (a signal arriving then runs the visor's handler in the
// child) and make their error pipe without close-on-exec (another thread's start inherits it),
// and its process handle collects with waitpid where the group must be ended while the leader
// is still uncollected. Here what runs between fork and exec is a short list of
// async-signal-safe calls that can be read in one screen.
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
    plan.to_default = non_default_signals();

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
    int report_fds[2];
    if (::pipe2(report_fds, O_CLOEXEC) != 0) return err(os_error(errno));
    const UniqueFd report_read(report_fds[0]);
    UniqueFd report_write(report_fds[1]);
    // Above the standard streams, which the child replaces.
    if (report_write.get() <= STDERR_FILENO) {
        report_write.reset(::fcntl(report_write.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (!report_write.valid()) return err(os_error(errno));
    }
    plan.report_fd = report_write.get();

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
    report_write.reset();
    if (pid < 0) return err(os_error(fork_error));
    const auto refused = read_report(report_read.get());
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

namespace {

// Up to `secs` for the owned child `pid` to exit, watched on `exit_fd` (its process descriptor,
// opened while it was provably uncollected; invalid: short sleeps instead).
Result<bool> wait_exit_on(pid_t pid, int exit_fd, double secs) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(std::max(0.0, secs)));
    for (;;) {
        const Result<bool> exited = has_exited(pid, false);
        if (!exited || *exited) return exited;
        const double left = std::chrono::duration<double>(until - Clock::now()).count();
        if (left <= 0) return false;
        const int ms = static_cast<int>(std::min(left, 3600.0) * 1000) + 1;
        if (exit_fd >= 0) {
            (void)pidfd_wait_exit(exit_fd, ms);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 50)));
        }
    }
}

// SIGKILL to the owned child `pid` and its group under the children's lock, so that neither
// can have passed to another process: 0, the refusal's errno, or -1 when it is not owned.
int kill_owned_group(pid_t pid) {
    int result = -1;
    with_owned_children([&](const std::set<pid_t>& owned) {
        if (!owned.contains(pid)) return;
        ::kill(-pid, SIGKILL);
        result = ::kill(pid, SIGKILL) == 0 ? 0 : errno;
    });
    return result;
}

}  // namespace

Result<bool> wait_exit_for(pid_t pid, double secs) {
    if (std::isinf(secs) && secs > 0) return has_exited(pid, true);
    const Result<bool> exited = has_exited(pid, false);
    if (!exited || *exited || secs <= 0) return exited;
    const UniqueFd exit_fd(pidfd_open(pid));
    return wait_exit_on(pid, exit_fd.get(), secs);
}

Result<int> kill_and_collect(pid_t pid, double give_up_secs,
                             const std::function<void(int)>& on_refused) {
    const auto started = Clock::now();
    for (;;) {
        const Result<bool> exited = has_exited(pid, false);
        if (!exited) return std::unexpected(exited.error());
        if (*exited) break;
        const int refused = kill_owned_group(pid);
        if (refused < 0) return err(fmt::format("pid {} is not a child of this process", pid));
        if (refused == 0) {
            if (const Result<bool> gone = has_exited(pid, true); !gone)
                return std::unexpected(gone.error());
            break;
        }
        if (on_refused) on_refused(refused);
        const double waited = secs_since(started);
        if (waited >= give_up_secs)
            return err(fmt::format("SIGKILL to pid {} refused for {:.0f} s: {}", pid, waited,
                                   os_error(refused)));
        // Asked again in a second, unless it ends by itself meanwhile.
        if (const Result<bool> gone = wait_exit_for(pid, 1.0); !gone)
            return std::unexpected(gone.error());
    }
    return collect(pid);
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

void own(pid_t pid) {
    Children& c = children();
    const std::lock_guard lock(c.mutex);
    c.owned.insert(pid);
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
    bool owned = false;
    UniqueFd exit_fd;
    with_owned_children([&](const std::set<pid_t>& o) {
        owned = o.contains(pid);
        if (!owned) return;
        // Taken while the pid provably names our child: the owner may collect it meanwhile, and
        // the wait below then watches a process that has ended, never a stranger with its pid.
        exit_fd.reset(pidfd_open(pid));
        ::kill(pid, SIGTERM);
    });
    if (!owned) return GentleStop::not_owned;
    // An error means its owner collected it meanwhile: it has ended.
    const Result<bool> exited = wait_exit_on(pid, exit_fd.get(), grace_secs);
    if (!exited || *exited) return GentleStop::ended;
    return kill_owned_group(pid) >= 0 ? GentleStop::killed : GentleStop::ended;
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

}  // namespace base
