#include "adopted.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "diag.hpp"
#include "io.hpp"
#include "spawn.hpp"

namespace base {

namespace {

// A whole /proc file; false when it cannot be read.
bool read_small(const std::string& path, std::string& out) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    out.clear();
    return fd.valid() && read_to_end(fd.get(), out, 1 << 20).has_value();
}

std::vector<std::string> dir_entries(const char* path) {
    std::vector<std::string> out;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path), &::closedir);
    if (!dir) return out;
    // Each walk owns its stream, and glibc's readdir is safe across streams.
    while (const dirent* ent = ::readdir(dir.get())) {  // NOLINT(concurrency-mt-unsafe)
        if (ent->d_name[0] != '.') out.emplace_back(ent->d_name);
    }
    return out;
}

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
    std::string stat;
    for (const std::string& name : dir_entries("/proc")) {
        const auto pid = parse_decimal<pid_t>(std::string_view(name));
        if (!pid || *pid <= 0 || !read_small(fmt::format("/proc/{}/stat", name), stat)) continue;
        // The parent is the second field after the command name, which ends at the last ")".
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        const std::string_view rest = std::string_view(stat).substr(close + 4);
        if (parse_decimal<pid_t>(rest.substr(0, rest.find(' '))) == self) out.push_back(*pid);
    }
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
        for (const std::string& tid : dir_entries("/proc/self/task")) {
            if (read_small(fmt::format("/proc/self/task/{}/children", tid), words))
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
