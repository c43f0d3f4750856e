#pragma once
// Files that would pile up over months of supervision: the kept outputs of failed shell
// commands and the node's error-stream directories.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace base {

struct ShellOutputLimits {
    std::size_t keep_newest = 1000;
    std::chrono::seconds max_age = std::chrono::days(14);
};

// In `dir`: removes the files modified more than `max_age` before `now`, then the oldest of the
// rest beyond the newest `keep_newest`. Returns how many were removed.
std::size_t prune_shell_outputs(const std::string& dir, std::chrono::system_clock::time_point now,
                                ShellOutputLimits limits = {});

// In `dir`: removes, with everything in them, the directories named by a date (YYYYMMDD) before
// `today`, but never one that holds a path of `in_use`. Other entries stay. Returns how many
// were removed.
std::size_t prune_stderr_dirs(const std::string& dir, std::chrono::year_month_day today,
                              const std::vector<std::string>& in_use = {});

// Files a running process still writes to, whatever the date in their directory's name:
// `prune_files` keeps what holds them. Replaces the paths set before; any thread may call it.
void set_files_in_use(std::vector<std::string> paths);

// Both, under pelt_dir: "tmp/shell_rs_out" and "data/visor_child_stderr" (sparing the files in
// use). What cannot be removed is told once on standard error; nothing here stops the process.
void prune_files();

}  // namespace base
