#pragma once
// The service manager's notification protocol (systemd's Type=notify): readiness, a one-line
// status and watchdog pings, each one datagram to the socket named by $NOTIFY_SOCKET. Without
// that variable every call does nothing.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "failure.hpp"
#include "metrics.hpp"

namespace base::sd {

// What the service manager asked of this process through its environment.
struct NotifyTarget {
    std::string socket;  // empty: nobody listens
    // Set when a watchdog is armed for this process: pings are due within this period.
    std::optional<std::chrono::microseconds> watchdog;
};

// The target from the environment's texts (null when unset). A watchdog whose WATCHDOG_PID names
// another process, or whose period is not a positive number, is not this process's.
NotifyTarget notify_target_of(const char* notify_socket, const char* watchdog_usec,
                              const char* watchdog_pid, pid_t self);

// Sends `message` as one datagram to `socket`: an absolute path, or "@name" for an abstract
// name.
Result<void> send_notify(std::string_view socket, std::string_view message);

// The process's side of the protocol; safe to call from any thread.
class Notifier {
  public:
    using Clock = std::chrono::steady_clock;
    explicit Notifier(NotifyTarget target) : target_(std::move(target)) {}

    // READY=1, once (again after a reload).
    void ready();
    // RELOADING=1 with the monotonic clock's reading in microseconds, which the service manager
    // needs to tell this reload from an earlier one; READY=1 ends it.
    void reloading(std::int64_t monotonic_usec);
    // STATUS=<text>, only when the text differs from the last one sent.
    void status(std::string_view text);
    // WATCHDOG=1 when a watchdog is armed. Callers in a tight loop (a download's progress) are
    // thinned out to one ping per quarter period, at most one a second.
    void watchdog(Clock::time_point now = Clock::now());

    NotifyTarget target() const;

  private:
    // Sends under the lock; a failure not told before comes back, to be told once it is let go.
    std::optional<std::string> send(std::string_view message);
    static void tell(const std::optional<std::string>& news);

    mutable std::mutex mutex_;
    NotifyTarget target_;
    bool ready_sent_ = false;
    std::optional<std::string> last_status_;
    std::optional<Clock::time_point> last_ping_;
    std::string last_error_;
};

// Reads the protocol's variables and removes them from the environment, so that the node (which
// runs in the same service) does not take the visor's socket and watchdog for its own. Call once
// at start, before any other thread exists.
void take_notify_environment();

// The target an earlier image of this process took from the environment, handed over when it
// re-executed itself (the environment no longer holds it). Call before the notifier's first use.
void take_notify_target(NotifyTarget target);

// The process-wide notifier, as set up by take_notify_environment (silent without it).
Notifier& notifier();

inline void notify_ready() {
    notifier().ready();
}
inline void notify_status(std::string_view text) {
    notifier().status(text);
}
inline void notify_watchdog() {
    // The metrics' heartbeat moves with the watchdog, whether a service manager listens or not.
    metrics::heartbeat();
    notifier().watchdog();
}

}  // namespace base::sd
