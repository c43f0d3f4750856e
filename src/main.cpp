// zentrovault-visor: keeps one qv-node running, current and healthy.

#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "adopted.hpp"
#include "failure.hpp"
#include "io.hpp"
#include "reload.hpp"
#include "sd_notify.hpp"
#include "visor.hpp"

int main(int argc, char** argv) {
    // Before anything else, so that every thread inherits it.
    net_utils::hold_hangups();
    // The chat token lives in this process's memory: no core dump may hold it, and no other
    // process of the same user may read it through /proc or ptrace.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        base::fatal_plain(
            fmt::format("prctl(PR_SET_DUMPABLE, 0) failed: {}", base::errno_text(errno)));
    // What the node and the visor's commands leave behind (a daemon's double fork, a helper
    // whose parent died) re-parents to the visor instead of init: provably the visor's own, so
    // it can be ended with the node and collected, and never counts as a stray node.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        base::fatal_plain(
            fmt::format("prctl(PR_SET_CHILD_SUBREAPER, 1) failed: {}", base::errno_text(errno)));
    // What the program that became the visor left running was never the node's.
    base::note_inherited_children();
    // A closed standard output must become the console writer's fatal stop, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    base::sd::take_notify_environment();
    net_utils::take_reexec_environment();
    std::optional<boost::asio::thread_pool> runtime;
    try {
        runtime.emplace(std::max(1u, std::thread::hardware_concurrency()));
    } catch (const std::exception& e) {
        base::fatal_plain(fmt::format("Failed building the Runtime: {}", e.what()));
    }
    // The main thread blocks on the main task, which never finishes: the process ends by a
    // fatal stop or a signal.
    try {
        boost::asio::co_spawn(*runtime, net_utils::visor_main(argc, argv), boost::asio::use_future)
            .get();
    } catch (const std::exception& e) {
        base::fatal_plain(fmt::format("the visor main task failed: {}", e.what()));
    }
    base::fatal_plain("the visor main task ended");
}
