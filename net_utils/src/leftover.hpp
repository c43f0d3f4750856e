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
// waits up to a few seconds for them to go.
void stop_leftover_nodes(std::string_view node_path, std::string_view err_dir);

// Processes whose standard error is the file `err_fln`: what a node started and left behind
// outside its process group (a new session, say) still writes to the node's error stream.
std::vector<pid_t> procs_with_stderr(std::string_view err_fln);
// SIGKILL to each of them, and up to two seconds for them to go.
void stop_procs_with_stderr(std::string_view err_fln);
// The same for every process whose standard error is a file below `err_dir`, at the visor's
// orderly stop.
void stop_procs_with_stderr_below(std::string_view err_dir);

}  // namespace net_utils
