#pragma once
// Process discovery: which processes of the host run a given program.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net_utils {

// pid -> "<command line> <state name> <start time, whole seconds since 1970>", by ascending pid.
using ProcMap = std::map<int, std::string>;

// The program a command line runs, from its raw NUL-separated words (/proc/<pid>/cmdline): the
// base name of the first word, or of the second when the first is an interpreter (a node may be
// a script started through its first line). A second word that begins with "-" is an option,
// not a program, so `sh -c '... qv-node ...'` runs no program of that name. Empty when there is
// no word at all (a kernel thread, a zombie).
std::string_view program_name(std::string_view raw_cmdline);

// Every process whose program name is one of `programs` (this process included, when it runs
// one of them), except this process's ancestors (a wrapper script named like the visor that
// started it is not a second visor) and processes whose parent runs the same program and is
// counted (a node's helper forked without exec is part of that node).
ProcMap procs_named(const std::vector<std::string>& programs);
// "{Pid(12): \"...\", Pid(40): \"...\"}"
std::string procs_diag(const ProcMap& procs);
// "[\"qv-node\", \"x\"]"
std::string keywords_diag(const std::vector<std::string>& keywords);

// Fatal stop when any process runs one of the programs named by `keywords`.
void assert_no_matching_procs(const std::vector<std::string>& keywords);
// Fatal stop when two or more processes run the program `binary_name` (for the visor's own
// name: when another one runs beside it).
void assert_single_proc(std::string_view binary_name);
// The same; a terminal multiplexer's program is tmux, so it can never count as an instance and
// there is nothing left to exclude.
inline void assert_single_proc(std::string_view binary_name, bool /*exclude_tmux*/) {
    assert_single_proc(binary_name);
}

// "Sleep" for 'S', "Zombie" for 'Z', ..., "Unknown(<code>)" for any other letter ('\0': none).
std::string state_name(char letter);

}  // namespace net_utils
