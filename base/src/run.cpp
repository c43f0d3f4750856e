/*
 * Runs a program to its end while feeding its input, capturing its output and enforcing limits,
 * all from one poll loop on the calling thread. Pipes are made for the requested streams before
 * spawning, and a process descriptor is taken only once they have closed. Each pass picks the
 * nearest wake time from the deadline, progress period and kill grace period. A deadline, progress
 * refusal or output overflow kills the whole group, and nothing reaps the child until the loop
 * ends, so its pid stays valid for every kill.
 */
#include "run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "io.hpp"
#include "pidfd.hpp"

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

// A failed F_GETFL leaves the descriptor blocking; the input writer goes through here so a full
// pipe gives EAGAIN instead of stalling the loop.
void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Both ends are close-on-exec, so a program exec'd elsewhere does not inherit them and hold a pipe
// open.
Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return err(os_error(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

// One cause is named, in this order: a progress refusal, the deadline, output overflow, and
// otherwise the exit status.
std::string RunResult::describe(const RunOptions& options) const {
    if (stopped) return *stopped;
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
    // Input data gets its own pipe; with no data and no descriptor from the caller (negative
    // stdin_fd), null_stdin is set instead.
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
    // Taken once the output has ended and the program has not: the pipes' end and its exit
    // mostly come together. Only this call collects the child, so the pid still names it then.
    UniqueFd exit_fd;

    RunResult result;
    std::string_view to_write = run.stdin_data;
    if (in_pipe) set_nonblocking(in_pipe->write.get());
    // Slots: 0 output, 1 error, 2 input writer, 3 exit descriptor; poll skips a negative fd, so
    // setting -1 switches a slot off.
    std::array<pollfd, 4> fds{pollfd{out_pipe ? out_pipe->read.get() : -1, POLLIN, 0},
                              pollfd{err_pipe ? err_pipe->read.get() : -1, POLLIN, 0},
                              pollfd{in_pipe ? in_pipe->write.get() : -1, POLLOUT, 0},
                              pollfd{-1, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    const std::array<std::size_t, 2> caps{run.out_cap, run.err_cap};
    const auto after = [](Clock::time_point from, double secs) {
        return from +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
    };
    const std::optional<Clock::time_point> deadline =
        run.deadline_secs > 0 ? std::optional(after(started, run.deadline_secs)) : std::nullopt;
    auto next_progress = after(started, run.progress_every_secs);
    bool exited = false;
    std::optional<Clock::time_point> killed_at;
    // The negative pid signals the whole process group; killed_at starts the one-second grace
    // period for the pipes.
    const auto kill_group = [&] {
        killed_at = Clock::now();
        // Uncollected until the end of this call: the group is still the program's own.
        ::kill(-*pid, SIGKILL);
    };
    char buf[65536];
    for (;;) {
        const bool pipes_open = fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0;
        // Done only once the exit was seen and all three pipes have closed, so no trailing output
        // is lost.
        if (exited && !pipes_open) break;
        const auto now = Clock::now();
        std::optional<Clock::time_point> wake;
        const auto wake_at = [&](Clock::time_point t) {
            if (!wake || t < *wake) wake = t;
        };
        // With every pipe closed and no descriptor yet, the program may already be gone; otherwise
        // its exit is watched through slot 3.
        if (!exited && !pipes_open && fds[3].fd < 0) {
            const Result<bool> ended = has_exited(*pid, false);
            if (!ended) {
                disown(*pid);
                return std::unexpected(ended.error());
            }
            if (*ended) break;
            // If this yields no valid descriptor, the loop falls back to the 20 ms checks below.
            exit_fd.reset(pidfd_open(*pid));
            fds[3].fd = exit_fd.get();
        }
        if (killed_at && pipes_open) {
            // A descendant that left the group may hold the pipes open: stop listening soon.
            const auto give_up = after(*killed_at, 1.0);
            if (now >= give_up) break;
            wake_at(give_up);
        }
        if (!killed_at && deadline) {
            // The program may have closed its output and still run: the deadline holds for the
            // wait too.
            if (now >= *deadline) {
                result.timed_out = true;
                kill_group();
                continue;
            }
            wake_at(*deadline);
        }
        if (run.progress && !killed_at && !exited) {
            if (now >= next_progress) {
                next_progress = after(now, run.progress_every_secs);
                if (auto reason = run.progress(result)) {
                    result.stopped = std::move(reason);
                    kill_group();
                    continue;
                }
            }
            wake_at(next_progress);
        }
        // Without a process descriptor the exit is looked for in short steps.
        if (!pipes_open && !exit_fd.valid()) wake_at(now + std::chrono::milliseconds(20));
        // Rounded up so poll does not wake just short of the target and spin, e.g. 1.2 ms left
        // gives 2; nothing to wait for gives -1.
        const int timeout_ms =
            wake ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                        std::max(*wake - now, Clock::duration::zero()))
                                        .count())
                 : -1;
        const int n = ::poll(fds.data(), fds.size(), timeout_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::kill(-*pid, SIGKILL);
            (void)collect(*pid);
            return err(os_error(error));
        }
        // Any event, error or hang-up included, triggers a write; a hard failure drops the rest of
        // the input, and the pipe closes once nothing is left so the child sees end of input.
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
            // End of file or a hard error stops polling the slot; the Pipe's UniqueFd still owns
            // the descriptor until return.
            const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (r <= 0) {
                fds[i].fd = -1;
                continue;
            }
            std::string& sink = *sinks[i];
            // Bytes past the cap are read and dropped so the pipe keeps draining: cap 100, 90
            // held, 50 read gives room 10, appends 10 and discards 40.
            const std::size_t room = caps[i] - std::min(caps[i], sink.size());
            sink.append(buf, std::min(room, static_cast<std::size_t>(r)));
            // Only standard output can end the run, and only its first overflow kills; error
            // output is just truncated.
            if (i == 0 && run.out_cap_ends && static_cast<std::size_t>(r) > room && !killed_at) {
                result.out_overflow = true;
                kill_group();
            }
        }
        // After the pipes close, the exit is checked when slot 3 is ready, or on every pass
        // without a descriptor.
        if (!pipes_open && (fds[3].revents != 0 || !exit_fd.valid())) {
            const Result<bool> ended = has_exited(*pid, false);
            if (!ended) {
                disown(*pid);
                return std::unexpected(ended.error());
            }
            exited = *ended;
        }
    }
    // Whatever the program left running in its group ends with it, before it is collected (a
    // program killed above is waited for here).
    const Result<int> status = collect(*pid);
    if (!status) return std::unexpected(status.error());
    result.wait_status = *status;
    return result;
}

}  // namespace base
