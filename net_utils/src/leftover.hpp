#pragma once
// A node left running by an earlier visor of this installation (one that was killed, or stopped
// fatally): it would otherwise count as a stray and stop every later visor.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace net_utils {

// Processes whose executable is `node_path` and whose standard error is a file below
// `err_dir`: provably nodes this installation's visor started.
std::vector<pid_t> leftover_nodes(std::string_view node_path, std::string_view err_dir);

// Stops each leftover node with its process group (SIGKILL), with a console line for each, and
// waits up to a few seconds for them to go. `spared` is the node this visor took over at a reload:
// its own, not a leftover.
void stop_leftover_nodes(std::string_view node_path, std::string_view err_dir, pid_t spared = 0);

}  // namespace net_utils
