#pragma once
// Process discovery: which processes of the host match given keywords.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net_utils {

// pid -> "<command line> <state name> <start time, whole seconds since 1970>", by ascending pid.
using ProcMap = std::map<int, std::string>;

ProcMap matching_procs(const std::vector<std::string>& keywords);
// "{Pid(12): \"...\", Pid(40): \"...\"}"
std::string procs_diag(const ProcMap& procs);
// "[\"qv-node\", \"x\"]"
std::string keywords_diag(const std::vector<std::string>& keywords);

// Fatal stop when any process matches.
void assert_no_matching_procs(const std::vector<std::string>& keywords);
// Fatal stop when two or more processes match (those naming tmux dropped when asked).
void assert_single_proc(std::string_view binary_name, bool exclude_tmux);

// "Sleep" for 'S', "Zombie" for 'Z', ..., "Unknown(<code>)" for any other letter ('\0': none).
std::string state_name(char letter);

// The two fields of a /proc/<pid>/stat line that a description needs.
struct StatFields {
    char state = '\0';
    std::uint64_t start_ticks = 0;  // clock ticks after boot
};
// Nothing when the line is cut short or malformed. The command name in parentheses may itself
// hold ")" and spaces, so fields are counted after the last ")".
std::optional<StatFields> parse_stat_line(std::string_view line);

}  // namespace net_utils
