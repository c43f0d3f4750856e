#pragma once
// The kernel's process table as /proc shows it: the processes listed, the files of one process
// and its stat line. Every process may end between two reads, so each read may fail.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure.hpp"
#include "io.hpp"

namespace base::proc {

// The pid of every process in the table (in the kernel's order). An error when the table cannot
// be listed to its end: a half-read table could hide a process.
Result<std::vector<pid_t>> pids();

// The names in a /proc directory (`/proc/self/task`, say), without "." and ".."; empty when it
// cannot be listed.
std::vector<std::string> entries(const std::string& dir);

// A whole /proc file into `out`, reusing its storage, read to at most one byte past `cap`;
// false when it cannot be read (typically because its process has just gone).
bool read_file(const std::string& path, std::string& out, std::size_t cap = k_no_cap);

// Where a /proc link (`exe`, `fd/2`) points; empty when it cannot be read.
std::string link_target(const std::string& path);

// The fields of a /proc/<pid>/stat line that the visor uses.
struct StatFields {
    char state = '\0';
    pid_t ppid = 0;
    std::uint64_t start_ticks = 0;  // clock ticks after boot
    bool operator==(const StatFields&) const = default;
};

// Nothing when the line is cut short or malformed (fields 3 to 22, each after one space, the
// parent a number and the start time a decimal of at most 64 bits). The command name in
// parentheses may itself hold ")" and spaces, so fields are counted after the last ")".
std::optional<StatFields> parse_stat_line(std::string_view line);

// The stat line of `pid`, read and parsed; nothing when either fails.
std::optional<StatFields> stat_of(pid_t pid);

}  // namespace base::proc
