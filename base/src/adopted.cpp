#include "adopted.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "diag.hpp"
#include "io.hpp"
#include "proc.hpp"
#include "spawn.hpp"

namespace base {

namespace {

void add_pids(std::string_view words, std::vector<pid_t>& out) {
    while (!words.empty()) {
        const std::size_t end = std::min(words.find(' '), words.size());
        if (const auto pid = parse_decimal<pid_t>(words.substr(0, end)); pid && *pid > 0)
            out.push_back(*pid);
        words.remove_prefix(std::min(end + 1, words.size()));
    }
}

// Every process of the table whose parent is this one: the slow way, for kernels without the
// children lists.
std::vector<pid_t> children_by_scan() {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    for (const pid_t pid : proc::pids().value_or(std::vector<pid_t>{}))
        if (const auto fields = proc::stat_of(pid); fields && fields->ppid == self)
            out.push_back(pid);
    return out;
}

// The inherited children not yet collected. Touched only inside `with_owned_children`, so
// guarded by its lock.
std::set<pid_t>& inherited() {
    static std::set<pid_t> pids;
    return pids;
}

// Collects `pid` if it has ended; true when it was collected.
bool reap_if_ended(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

std::vector<pid_t> own_children() {
    static const bool has_lists = ::access("/proc/thread-self/children", R_OK) == 0;
    std::vector<pid_t> out;
    if (has_lists) {
        // Each thread has its own children list: a child belongs to the thread that forked it,
        // an adopted one to whichever thread the kernel chose. A thread that has just ended has
        // no list any more.
        std::string words;
        for (const std::string& tid : proc::entries("/proc/self/task")) {
            if (proc::read_file(fmt::format("/proc/self/task/{}/children", tid), words, 1 << 20))
                add_pids(words, out);
        }
    } else {
        out = children_by_scan();
    }
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void note_inherited_children() {
    with_owned_children([](const std::set<pid_t>& owned) {
        for (const pid_t pid : own_children()) {
            if (!owned.contains(pid)) inherited().insert(pid);
        }
    });
}

bool own_inherited(pid_t pid) {
    bool found = false;
    with_owned_children([&](const std::set<pid_t>&) { found = inherited().contains(pid); });
    if (!found) return false;
    // Owned before it stops being inherited: in between it is both, and owned wins everywhere,
    // so it is never taken for an adopted child and collected behind its owner's back.
    own(pid);
    with_owned_children([&](const std::set<pid_t>&) { inherited().erase(pid); });
    return true;
}

int reap_adopted() {
    int n = 0;
    with_owned_children([&](const std::set<pid_t>& owned) {
        for (const pid_t pid : own_children()) {
            if (owned.contains(pid) || !reap_if_ended(pid)) continue;
            // A collected pid may be given to a process that re-parents here later.
            if (inherited().erase(pid) == 0) ++n;
        }
    });
    return n;
}

bool end_adopted(double grace_secs, bool and_owned) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(grace_secs));
    // A child that re-parents here while the table is read may be missed by one reading: only
    // two empty readings in a row end the search.
    int empty_readings = 0;
    for (;;) {
        bool left = false;
        with_owned_children([&](const std::set<pid_t>& owned) {
            for (const pid_t pid : own_children()) {
                if (owned.contains(pid)) {
                    if (!and_owned || has_exited(pid, false).value_or(true)) continue;
                    // Still uncollected, so its ID and its group's are still its own; the
                    // process itself too, should it have left its group.
                    ::kill(pid, SIGKILL);
                    ::kill(-pid, SIGKILL);
                    left = true;
                    continue;
                }
                if (inherited().contains(pid)) {
                    if (reap_if_ended(pid)) inherited().erase(pid);
                    continue;
                }
                // Adopted and uncollected: the pid cannot name anybody else's process.
                ::kill(pid, SIGKILL);
                if (!reap_if_ended(pid)) left = true;
            }
        });
        empty_readings = left ? 0 : empty_readings + 1;
        if (empty_readings >= 2) return true;
        if (std::chrono::steady_clock::now() >= deadline) return !left;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace base
