/*
 * Reads the service manager's notification target from the environment and sends it one datagram
 * per message. `Notifier` holds the target and does every send under its mutex, keeping state that
 * drops repeats: READY=1 once until a reload, STATUS only on new text, WATCHDOG=1 thinned by time.
 * A send failure is logged only when its cause differs from the last one, and only after the lock
 * is released. `take_notify_environment` or `take_notify_target` must store the target before the
 * first `notifier()` call, which copies it once into the process-wide `Notifier`.
 */
#include "sd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "diag.hpp"
#include "io.hpp"
#include "lu.hpp"

namespace base::sd {

namespace {

std::optional<std::uint64_t> positive_number(const char* text) {
    if (text == nullptr) return std::nullopt;
    const auto value = parse_decimal<std::uint64_t>(text);
    // A zero counts as absent, just like unset or unparseable text, so "0" arms no watchdog and
    // matches no pid.
    if (!value || *value == 0) return std::nullopt;
    return *value;
}

NotifyTarget& taken_target() {
    static NotifyTarget target;
    return target;
}

}  // namespace

// Example: WATCHDOG_USEC="30000000" and WATCHDOG_PID="123" give a 30 s watchdog when `self` is
// 123. A PID of "0" or unparseable text gives no number, which never equals `self`, so the
// watchdog is dropped.
NotifyTarget notify_target_of(const char* notify_socket, const char* watchdog_usec,
                              const char* watchdog_pid, pid_t self) {
    NotifyTarget target;
    if (notify_socket != nullptr) target.socket = notify_socket;
    const auto usec = positive_number(watchdog_usec);
    // Without WATCHDOG_PID the watchdog belongs to whoever reads it; with one, to that process.
    const bool ours = watchdog_pid == nullptr ||
                      positive_number(watchdog_pid) == static_cast<std::uint64_t>(self);
    if (usec && ours) target.watchdog = std::chrono::microseconds(*usec);
    return target;
}

Result<void> send_notify(std::string_view socket, std::string_view message) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A lone "/" or "@" is rejected too; that also ensures `socket[0]` below is a real character.
    if (socket.size() < 2 || (socket[0] != '/' && socket[0] != '@'))
        return err(fmt::format("not a socket path or abstract name: {:?}", socket));
    // Rejecting a size equal to `sun_path` leaves room for the terminating NUL that a path needs;
    // the zero-initialised `addr` supplies it.
    if (socket.size() >= sizeof(addr.sun_path))
        return err(fmt::format("socket name too long: {:?}", socket));
    std::memcpy(addr.sun_path, socket.data(), socket.size());
    // Example: "@sd" sends the three bytes NUL,'s','d' with no terminator; "/run/n" adds one to
    // the length so the NUL after it is included.
    socklen_t len = offsetof(sockaddr_un, sun_path) + socket.size();
    if (socket[0] == '@') {
        // An abstract name is its bytes after a leading NUL, without a terminator.
        addr.sun_path[0] = '\0';
    } else {
        len += 1;
    }

    const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return err(fmt::format("socket: {}", errno_text(errno)));
    ssize_t n = -1;
    do {
        // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE in this process.
        n = ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&addr), len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return err(fmt::format("sendto {:?}: {}", socket, errno_text(errno)));
    // The message must arrive as one datagram; a partial one would be a different message to the
    // receiver.
    if (static_cast<std::size_t>(n) != message.size())
        return err(fmt::format("sendto {:?}: short datagram", socket));
    return {};
}

void Notifier::ready() {
    std::optional<std::string> news;
    {
        const std::lock_guard lock(mutex_);
        if (target_.socket.empty() || ready_sent_) return;
        ready_sent_ = true;
        news = send("READY=1");
    }
    tell(news);
}

void Notifier::reloading(std::int64_t monotonic_usec) {
    std::optional<std::string> news;
    {
        const std::lock_guard lock(mutex_);
        if (target_.socket.empty()) return;
        // Clearing the flag lets the next `ready()` send READY=1 again, which ends the reload.
        ready_sent_ = false;
        news = send(fmt::format("RELOADING=1\nMONOTONIC_USEC={}", monotonic_usec));
    }
    tell(news);
}

NotifyTarget Notifier::target() const {
    const std::lock_guard lock(mutex_);
    return target_;
}

void Notifier::status(std::string_view text) {
    std::optional<std::string> news;
    {
        const std::lock_guard lock(mutex_);
        if (target_.socket.empty() || last_status_ == text) return;
        // The text is recorded before the send, so a send that fails is not retried for the same
        // text.
        last_status_ = std::string(text);
        news = send(fmt::format("STATUS={}", text));
    }
    tell(news);
}

void Notifier::watchdog(Clock::time_point now) {
    std::optional<std::string> news;
    {
        const std::lock_guard lock(mutex_);
        if (target_.socket.empty() || !target_.watchdog) return;
        // Example: a 30 s watchdog gives min(7.5 s, 1 s) = 1 s between pings; a 2 s watchdog gives
        // 500 ms. The first call always sends, because `last_ping_` starts empty.
        const auto spacing =
            std::min<Clock::duration>(*target_.watchdog / 4, std::chrono::seconds(1));
        if (last_ping_ && now - *last_ping_ < spacing) return;
        last_ping_ = now;
        news = send("WATCHDOG=1");
    }
    tell(news);
}

std::optional<std::string> Notifier::send(std::string_view message) {
    const auto sent = send_notify(target_.socket, message);
    // A lost notification is not worth more than one line per distinct cause.
    if (sent) {
        // Success clears the remembered cause, so the same failure after a recovery is logged
        // again.
        last_error_.clear();
    } else if (sent.error().msg != last_error_) {
        last_error_ = sent.error().msg;
        return last_error_;
    }
    return std::nullopt;
}

// A leaf lock: the console writer takes its own, so the line is written after this one is let
// go.
void Notifier::tell(const std::optional<std::string>& news) {
    if (news) lu::warn("could not notify the service manager", {named("error", *news)});
}

void take_notify_environment() {
    taken_target() = notify_target_of(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"),
                                      std::getenv("WATCHDOG_PID"), ::getpid());
    // main calls this before it starts any thread, so the environment is nobody else's yet.
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"})
        ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
}

void take_notify_target(NotifyTarget target) {
    taken_target() = std::move(target);
}

Notifier& notifier() {
    // Built on the first call from whatever target is stored then; storing a target afterwards
    // does not reach this instance.
    static Notifier n(taken_target());
    return n;
}

}  // namespace base::sd
