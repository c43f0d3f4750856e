#pragma once
// Running a program to its end: its output captured within caps, its input given, a deadline
// and a progress check, its whole group ended with it. Shell commands, curl and the version
// check all run this way.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "failure.hpp"
#include "spawn.hpp"

namespace base {

struct RunResult;

struct RunOptions {
    // Written to the program's standard input, which is then closed; empty: /dev/null.
    std::string stdin_data;
    // Standard output beyond this many bytes ends the program: the answer is not what was
    // asked for, and reading on would let a peer fill the visor's memory.
    std::size_t out_cap = 1 << 20;
    // false: standard output beyond `out_cap` is dropped and the program goes on.
    bool out_cap_ends = true;
    // Standard error beyond this many bytes is dropped (the program goes on).
    std::size_t err_cap = 16 << 10;
    // The whole run, start to exit; 0 waits for ever.
    double deadline_secs = 0;
    // false: standard output and error stay as `SpawnOptions` gives them, nothing is captured.
    bool capture = true;
    // Called every `progress_every_secs` while the program runs, with what it wrote so far; a
    // reason returned ends the program's group and becomes `RunResult::stopped`.
    std::function<std::optional<std::string>(const RunResult& so_far)> progress;
    double progress_every_secs = 0.5;
};

struct RunResult {
    int wait_status = 0;
    std::string out;
    std::string err;
    bool timed_out = false;
    bool out_overflow = false;
    // Why `RunOptions::progress` ended the program.
    std::optional<std::string> stopped;
    bool ok() const { return wait_status == 0 && !timed_out && !out_overflow && !stopped; }
    // "exit status: 1", "timed out after 30 s", "more than 1024 bytes of output", or the reason
    // the progress check gave.
    std::string describe(const RunOptions& options) const;
};

// Runs a program to its end (or its deadline) with standard output and error captured, without
// a shell. On a deadline, too much output or a progress check's reason the program's whole
// group is killed; when it ends, what it left in its group is killed too. The program's exit is
// waited for on its process descriptor, never by polling.
Result<RunResult> run_program(const SpawnOptions& spawn, const RunOptions& run);

}  // namespace base
