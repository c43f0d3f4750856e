#pragma once
// One command line run through /bin/sh, for housekeeping commands (never the node itself).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure.hpp"

namespace base {

class Shell {
  public:
    // A ready command line, used unchanged.
    static Shell from_cmd(std::string cmd, bool quiet = false);
    // Each non-blank argument quoted as exactly one word for the POSIX shell.
    static Shell from_args(const std::vector<std::string>& args, bool quiet = false);

    // Trimmed standard output when the exit status is 0.
    Result<std::string> output() const;
    // Runs with output captured into a file in the temporary area; true on exit status 0.
    bool wait();
    // `wait`; a failure is fatal.
    void wait_check() &&;
    // `wait`, once more after each sleep (default 0.001, 0.05, 1.0 s) until it succeeds.
    Result<void> wait_retry_allow_fail(
        std::string_view desc, const std::optional<std::vector<double>>& sleeps = std::nullopt);
    // `wait_retry_allow_fail`; exhaustion is fatal.
    void wait_retry(const std::optional<std::vector<double>>& sleeps = std::nullopt);

    const std::string& cmd() const { return cmd_; }

  private:
    Shell(std::string cmd, bool quiet) : cmd_(std::move(cmd)), quiet_(quiet) {}
    // `wait`, its failure as the error "Shell::wait_result failed, cmd: " + the command line.
    Result<void> wait_result();
    std::string cmd_;
    bool quiet_;
};

// Quotes one argument so that the POSIX shell reads it back as exactly one word.
std::string shell_quote(std::string_view arg);

}  // namespace base
