#include "leftover.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "diag.hpp"
#include "io.hpp"
#include "lu.hpp"
#include "pidfd.hpp"
#include "proc.hpp"

namespace net_utils {

std::vector<pid_t> leftover_nodes(std::string_view node_path, std::string_view err_dir) {
    const std::string err_prefix = std::string(err_dir) + "/";
    const std::string node(node_path);
    const std::string replaced = node + " (deleted)";
    const pid_t self = ::getpid();
    std::vector<pid_t> out;
    for (const pid_t pid : base::proc::pids().value_or(std::vector<pid_t>{})) {
        if (pid == self) continue;
        // A node whose binary was replaced by an update still runs the old, unlinked file.
        const std::string exe = base::proc::link_target(fmt::format("/proc/{}/exe", pid));
        if (exe != node && exe != replaced) continue;
        if (!base::proc::link_target(fmt::format("/proc/{}/fd/2", pid)).starts_with(err_prefix))
            continue;
        out.push_back(pid);
    }
    return out;
}

void stop_leftover_nodes(std::string_view node_path, std::string_view err_dir, pid_t spared) {
    // Called only while this process holds the install's visor lock: no other visor of this
    // install is alive, so no node that proves to be this install's is supervised by anyone.
    std::vector<base::UniqueFd> stopped;
    for (const pid_t pid : leftover_nodes(node_path, err_dir)) {
        if (pid == spared) continue;
        base::UniqueFd pidfd(base::pidfd_open(pid));
        if (!pidfd.valid()) continue;  // gone meanwhile
        // The proof again, now that the descriptor pins the process: the pid may have been
        // reused between the table's walk and the open.
        const auto again = leftover_nodes(node_path, err_dir);
        if (std::ranges::find(again, pid) == again.end()) continue;
        base::lu::warn("stopping a node left running by an earlier visor",
                       {base::named("pid", pid), base::named("binary_path", node_path)});
        // The visor starts each node as the leader of its own group; its helpers go with it.
        // The group is signalled only while its leader is alive, so that the group's id
        // still belongs to it.
        if (::getpgid(pid) == pid && base::pidfd_send_signal(pidfd.get(), 0) == 0)
            ::kill(-pid, SIGKILL);
        (void)base::pidfd_send_signal(pidfd.get(), SIGKILL);
        stopped.push_back(std::move(pidfd));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const base::UniqueFd& pidfd : stopped) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        (void)base::pidfd_wait_exit(pidfd.get(), static_cast<int>(std::max<long>(0, left.count())));
    }
}

}  // namespace net_utils
