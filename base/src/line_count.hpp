#pragma once
// A file step that depends on the host's build mode, kept apart from the file helpers so that
// they know nothing of the host.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "failure.hpp"

namespace base::fu {

// The line count of `wc -l`. A compressed file is counted only where builds that keep such
// files run; elsewhere asking is a fatal stop.
Result<std::uint64_t> file_n_lines(std::string_view path);

// The line count of a file that only grows (a node's error stream), kept up to date by reading
// only what was appended since the last call, in the process: the cost of a call follows what
// the writer wrote meanwhile, never the file's size. A file that shrank or was replaced is
// counted again from its start.
class AppendedLines {
  public:
    // Each call reads at most `budget` bytes, so that a burst of output never holds up the
    // caller for long: the count catches up over the next calls.
    explicit AppendedLines(std::string path, std::uint64_t budget = std::uint64_t{64} << 20)
        : path_(std::move(path)), budget_(budget) {}
    // The count now; an error (and the count unchanged) when the file cannot be read.
    Result<std::uint64_t> update();
    std::uint64_t count() const { return lines_; }

  private:
    std::string path_;
    std::uint64_t budget_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t lines_ = 0;
};

}  // namespace base::fu
