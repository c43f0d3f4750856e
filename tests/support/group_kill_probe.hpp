#pragma once
// Watches every signal the test program sends to a process group. Include it in exactly one
// source file of a test program: it defines kill() for that program, in front of the C
// library's, so the code under test (linked statically) sends through it. A group is signalled
// soundly only while its leader is an unreaped child: after the leader is collected its ID may
// name another process's group. The probe remembers each group signal sent while no process
// with the leader's ID was left (not even a zombie).

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace qv_test {

struct GroupKillProbe {
    std::mutex mutex;
    // Group IDs signalled after their leader was gone.
    std::vector<pid_t> after_reap;
    int group_signals = 0;

    static GroupKillProbe& get() {
        static GroupKillProbe probe;
        return probe;
    }
    void reset() {
        const std::lock_guard lock(mutex);
        after_reap.clear();
        group_signals = 0;
    }
    std::vector<pid_t> late() {
        const std::lock_guard lock(mutex);
        return after_reap;
    }
    int sent() {
        const std::lock_guard lock(mutex);
        return group_signals;
    }
};

}  // namespace qv_test

extern "C" int kill(pid_t pid, int sig) noexcept {
    if (pid < -1) {
        try {
            // A zombie still has its /proc entry; a collected process has none.
            const std::string dir = "/proc/" + std::to_string(-pid);
            const bool leader_there = ::access(dir.c_str(), F_OK) == 0;
            auto& probe = qv_test::GroupKillProbe::get();
            const std::lock_guard lock(probe.mutex);
            ++probe.group_signals;
            if (!leader_there) probe.after_reap.push_back(-pid);
        } catch (...) {
            // A probe that cannot record still lets the signal through.
        }
    }
    return static_cast<int>(::syscall(SYS_kill, pid, sig));
}
