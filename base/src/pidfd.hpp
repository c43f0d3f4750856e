#pragma once
// Process descriptors: a handle that names one process for as long as it is open, so that a
// signal never reaches a process that took over a reused pid.

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace base {

// Through the system calls themselves: the C library's wrappers are not usable from C++ in
// every version. A process descriptor is always close-on-exec.
inline int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

inline int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Waits up to `timeout_ms` for the process to end (it need not be our child); true once it has.
inline bool pidfd_wait_exit(int pidfd, int timeout_ms) {
    pollfd p{pidfd, POLLIN, 0};
    int rc = 0;
    do {
        rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

}  // namespace base
