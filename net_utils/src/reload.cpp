/*
 * Carries a running node across a re-execution of the visor on SIGHUP. In the old image,
 * Hangups::pause notices the signal; reexec then writes a sealed hand-over record, names it and
 * the lock descriptor in one environment variable, and execs the program. In the new image, main
 * calls hold_hangups and then take_reexec_environment, which parses that variable into a
 * function-local static that inherited() exposes. After that, take_or_inherit_lock adopts the lock
 * descriptor, and take_over_node checks the record and loads the node's bookkeeping into
 * VisorChild. When the check fails, take_over_node stops any node child it can prove is its own.
 */
#include "reload.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adopted.hpp"
#include "crit_msg.hpp"
#include "diag.hpp"
#include "dirs.hpp"
#include "io.hpp"
#include "lu.hpp"
#include "retry.hpp"
#include "sd_notify.hpp"
#include "spawn.hpp"

// Read by reexec to copy the current environment into the new image's envp.
extern char** environ;

namespace net_utils {

namespace {

// Assigned only by take_reexec_environment, and only when the variable is present, so it stays
// empty after a plain start.
std::optional<Inherited>& inherited_storage() {
    static std::optional<Inherited> in;
    return in;
}

// Turns a steady-clock nanosecond count written by nanos_of back into an instant.
std::chrono::steady_clock::time_point mono_of(std::int64_t nanos) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(nanos)));
}

std::int64_t nanos_of(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// For example, unix_secs 2 and nanos 5 give 2'000'000'005.
std::int64_t unix_nanos_of(const base::Time& t) {
    return t.unix_secs() * 1'000'000'000 + static_cast<std::int64_t>(t.nanos());
}

// A binary replaced by an upgrade still matches, since its exe link then reads with the "
// (deleted)" suffix.
bool runs_binary(const NodeSeen& seen, const std::string& binary_path) {
    return seen.exe == binary_path || seen.exe == binary_path + " (deleted)";
}

// After a hand-over that did not check out: every child of this process that is provably a
// node (its own unreaped child, running this install's node binary, or the pid the record named
// while it is such a child) is stopped and collected, so that the start that follows starts the
// only one.
void stop_inherited_nodes(const std::string& binary_path, std::optional<pid_t> named_pid) {
    // Each candidate must pass three checks in turn: it is still a child, it is either the named
    // pid or runs the node binary, and it was this process's child at its start.
    for (const pid_t pid : base::own_children()) {
        const NodeSeen seen = see_node(pid);
        if (seen.kin == NodeSeen::Kin::not_child) continue;
        if (pid != named_pid && !runs_binary(seen, binary_path)) continue;
        if (!base::own_inherited(pid)) continue;
        const double grace = stop_grace_secs();
        const base::GentleStop how = base::stop_gently(pid, grace);
        // Collecting it right after the stop leaves no zombie behind and yields the exit status
        // for the console line.
        const auto status = base::collect(pid);
        base::lu::warn(
            "stopped the node the visor before the reload left",
            {base::named("pid", pid),
             base::named("stopped_by",
                         how == base::GentleStop::killed
                             ? fmt::format("SIGKILL after SIGTERM and {:.0f} s", grace)
                             : std::string("SIGTERM")),
             base::named("exit", status ? base::wait_status_text(*status) : status.error().msg)});
    }
}

}  // namespace

// The mask applies to the calling thread and is inherited by threads created later. It also
// survives execve, so a SIGHUP sent during the new image's start stays pending.
void hold_hangups() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void take_reexec_environment() {
    const char* env = std::getenv(k_reexec_env.data());  // NOLINT(concurrency-mt-unsafe)
    if (env == nullptr) return;
    const std::string text = env;
    // main calls this before it starts any thread, so the environment is nobody else's yet.
    ::unsetenv(k_reexec_env.data());  // NOLINT(concurrency-mt-unsafe)
    // The empty error is a placeholder; every branch below replaces it.
    Inherited in{std::nullopt, base::err("")};
    const auto fds = parse_reexec_fds(text.c_str());
    if (!fds) {
        in.record = base::err(fmt::format("{} is not two descriptors: {:?}", k_reexec_env,
                                          base::cut_chars(text, base::max_quoted_chars)));
    } else {
        in.lock_fd = fds->lock_fd;
        // The record descriptor is closed only once its contents were read as a sealed record.
        if (auto bytes = read_sealed_record(fds->record_fd); bytes) {
            ::close(fds->record_fd);
            in.record = parse_handover(*bytes);
        } else {
            // Not the record this visor writes: not closed, since nothing proves it ours, but
            // kept from the node.
            (void)::fcntl(fds->record_fd, F_SETFD, FD_CLOEXEC);
            in.record = std::unexpected(bytes.error());
        }
    }
    if (in.record) {
        const Handover& h = *in.record;
        // An empty socket, an absolute path or an abstract name ('@') is accepted. A watchdog of
        // zero microseconds is refused, and then no target is taken.
        const bool socket_ok = h.notify_socket.empty() || h.notify_socket.front() == '/' ||
                               h.notify_socket.front() == '@';
        if (socket_ok && (!h.watchdog_usec || *h.watchdog_usec > 0)) {
            base::sd::NotifyTarget target;
            target.socket = h.notify_socket;
            if (h.watchdog_usec) target.watchdog = std::chrono::microseconds(*h.watchdog_usec);
            base::sd::take_notify_target(std::move(target));
        }
    }
    inherited_storage() = std::move(in);
}

const std::optional<Inherited>& inherited() {
    return inherited_storage();
}

base::Result<std::variant<base::FileLock, base::FileLock::Held>> take_or_inherit_lock(
    const std::string& path) {
    const auto& in = inherited();
    // The inherited descriptor is tried first; on failure it is closed only when it refers to the
    // lock file itself.
    if (in && in->lock_fd) {
        const int fd = *in->lock_fd;
        auto taken = base::FileLock::take_inherited(fd, path);
        if (taken) return std::move(*taken);
        base::lu::warn("the visor lock handed over is not taken over, taking it anew",
                       {base::named("reason", taken.error().msg)});
        // A descriptor of this very file is this process's own: closing it lets go of whatever
        // it held. Any other is not closed on a guess, only kept from the node.
        if (base::FileLock::same_file(fd, path)) {
            ::close(fd);
        } else {
            (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    // Reached after a plain start or after a refused inherited lock.
    return base::FileLock::try_take(path);
}

Hangups::Hangups(const boost::asio::any_io_executor& executor) : fd_(executor) {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGHUP);
    // Reading SIGHUP through the descriptor relies on hold_hangups having blocked it; unblocked,
    // its default action would end the process. The descriptor is non-blocking for asio's reads.
    const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) base::fatal_plain("signalfd for SIGHUP failed: " + base::os_error(errno));
    fd_.assign(fd);
}

boost::asio::awaitable<bool> Hangups::pause(double secs) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    boost::asio::steady_timer timer(fd_.get_executor(),
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(secs)));
    signalfd_siginfo info{};
    // Whichever finishes first, the timer or a read, cancels the other.
    const auto first =
        co_await (timer.async_wait(token) ||
                  fd_.async_read_some(boost::asio::buffer(&info, sizeof info), token));
    // Index 0 is the timer: the full pause passed with no SIGHUP.
    if (first.index() == 0) co_return false;
    const auto [error, n] = std::get<1>(first);
    // A whole signalfd_siginfo means one pending SIGHUP was consumed.
    if (!error && n == sizeof info) co_return true;
    // A descriptor that fails must not turn the pause into a busy loop.
    co_await timer.async_wait(token);
    co_return false;
}

base::Error reexec(const LoopState& state, const base::FileLock& lock, char** argv) {
    const auto& program = base::exe_path();
    if (!program) return base::Error{"the program's path is not known: " + program.error().msg};

    Handover h;
    h.visor_pid = ::getpid();
    h.program = *program;
    h.binary_path = state.binary_path;
    std::optional<pid_t> node_pid;
    // Only a node the child still keeps bookkeeping for can be handed over, and only one whose
    // start ticks are known.
    if (const auto kept = state.child->bookkeeping()) {
        const NodeSeen seen = see_node(kept->pid);
        // A node already collected (killed for a restart) is nobody's to hand over.
        if (seen.kin != NodeSeen::Kin::not_child && seen.start_ticks) {
            node_pid = kept->pid;
            h.node = HandoverNode{
                .pid = kept->pid,
                .start_ticks = *seen.start_ticks,
                .err_fln = kept->err_fln,
                .start_time_unix_nanos = unix_nanos_of(kept->start_time),
                .start_mono_nanos = nanos_of(kept->start_mono),
                .last_advance_mono_nanos = nanos_of(kept->last_advance),
                .highest_consensus_unix_nanos =
                    kept->highest_consensus_time
                        ? std::optional(unix_nanos_of(*kept->highest_consensus_time))
                        : std::nullopt,
                .args = state.node_args,
            };
        }
    }
    // Restart count, binary height and checksum travel with the record even when there is no node
    // to hand over.
    h.n_restarts = state.child->n_restarts();
    h.active_binary_height = state.active_binary_height;
    h.installed_sha256 = state.installed_sha256;
    if (const auto alert = base::crit::last_alert())
        h.last_crit_alert_mono_nanos = nanos_of(*alert);
    // The notify target is recorded, since take_reexec_environment restores it from the record.
    const base::sd::NotifyTarget target = base::sd::notifier().target();
    h.notify_socket = target.socket;
    if (target.watchdog) h.watchdog_usec = target.watchdog->count();

    auto record = seal_record(render_handover(h));
    if (!record) return record.error();

    // The environment as it is, with the two descriptors named (and no stale naming).
    const std::string prefix = std::string(k_reexec_env) + "=";
    std::vector<std::string> env;
    // Drops any earlier naming so that exactly one entry names the two descriptors.
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with(prefix)) env.emplace_back(*e);
    // The lock descriptor comes first, then the record.
    env.push_back(prefix + render_reexec_fds({lock.fd(), record->get()}));
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    // The pointers refer into `env`, which lives until execve returns or replaces the image.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string failed;
    // Held across the exec, so that no helper starts meanwhile; what is in flight (a download,
    // an index query) is abandoned with its whole group, and its leftovers are the new image's
    // to collect. The node's group is left alone.
    base::with_owned_children([&](const std::set<pid_t>& owned) {
        if (auto kept = lock.keep_across_exec(true); !kept) {
            failed = kept.error().msg;
            return;
        }
        // Clearing FD_CLOEXEC lets the record descriptor survive the exec.
        if (::fcntl(record->get(), F_SETFD, 0) != 0) {
            failed = "fcntl on the hand-over: " + base::os_error(errno);
        } else {
            // A negative pid signals the whole process group; the node's group is skipped so it
            // keeps running.
            for (const pid_t pid : owned)
                if (pid != node_pid) ::kill(-pid, SIGKILL);
            ::execve(program->c_str(), argv, envp.data());
            failed = fmt::format("execve {:?}: {}", *program, base::os_error(errno));
        }
        (void)lock.keep_across_exec(false);
    });
    // `failed` is always set here, since every path that returns holds a reason.
    return base::Error{failed};
}

std::optional<Handover> take_over_node(VisorChild& child, const std::string& binary_path,
                                       const std::optional<std::string>& binary_sha256) {
    const auto& in = inherited();
    if (!in) return std::nullopt;
    std::optional<pid_t> named_pid;
    // named_pid is set before any check can fail, so stop_inherited_nodes can still stop the pid
    // the record named.
    const auto accepted = [&]() -> base::Result<Handover> {
        if (!in->record) return std::unexpected(in->record.error());
        const Handover& h = *in->record;
        if (h.node) named_pid = h.node->pid;
        const World world{::getpid(), mono_nanos_now(), binary_path, binary_sha256,
                          h.node ? see_node(h.node->pid) : NodeSeen{}};
        if (auto checked = check_handover(h, world); !checked)
            return std::unexpected(checked.error());
        // A pid that was not this process's child at its start could belong to someone else, even
        // if it looks like the node.
        if (h.node && !base::own_inherited(h.node->pid))
            return base::err(
                fmt::format("pid {} was no child of this process at its start", h.node->pid));
        return h;
    }();
    if (!accepted) {
        base::lu::warn(
            "the hand-over of the visor before the reload does not check out, starting as after "
            "a normal start",
            {base::named("reason", accepted.error().msg)});
        // The caller then starts a node as after a plain start, so no second node may be left
        // running.
        stop_inherited_nodes(binary_path, named_pid);
        return std::nullopt;
    }
    const Handover& h = *accepted;
    // Restores the last critical alert's instant, so the new image keeps its record of when that
    // alert was raised.
    if (h.last_crit_alert_mono_nanos)
        base::crit::restore_last_alert(mono_of(*h.last_crit_alert_mono_nanos));
    if (h.node) {
        const HandoverNode& n = *h.node;
        // The restart count and active binary height are restored along with the node's timings.
        child.take_over(
            NodeBookkeeping{
                .pid = n.pid,
                .err_fln = n.err_fln,
                .start_time = base::Time::from_unix_nanos(n.start_time_unix_nanos),
                .start_mono = mono_of(n.start_mono_nanos),
                .last_advance = mono_of(n.last_advance_mono_nanos),
                .highest_consensus_time = n.highest_consensus_unix_nanos
                                              ? std::optional(base::Time::from_unix_nanos(
                                                    *n.highest_consensus_unix_nanos))
                                              : std::nullopt,
            },
            h.n_restarts, h.active_binary_height);
        base::lu::warn("took over the node from the visor before the reload",
                       {base::named("pid", n.pid), base::named("n_restarts", h.n_restarts),
                        base::named("err_fln", n.err_fln)});
    }
    return h;
}

}  // namespace net_utils
