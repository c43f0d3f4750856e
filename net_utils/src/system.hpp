#pragma once
// Process discovery: which processes of the host match given keywords.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace net_utils {

// pid -> "<command line> <state name> <start time, whole seconds since 1970>", by ascending pid.
using ProcMap = std::map<int, std::string>;

ProcMap matching_procs(const std::vector<std::string>& keywords);
// "{Pid(12): \"...\", Pid(40): \"...\"}"
std::string procs_diag(const ProcMap& procs);

// Fatal stop when any process matches.
void assert_no_matching_procs(const std::vector<std::string>& keywords);
// Fatal stop when two or more processes match (those naming tmux dropped when asked).
void assert_single_proc(std::string_view binary_name, bool exclude_tmux);

}  // namespace net_utils
