#pragma once
// A file step that depends on the host's build mode, kept apart from the file helpers so that
// they know nothing of the host.

#include <cstdint>
#include <string_view>

#include "failure.hpp"

namespace base::fu {

// The line count of `wc -l`. A compressed file is counted only where builds that keep such
// files run; elsewhere asking is a fatal stop.
Result<std::uint64_t> file_n_lines(std::string_view path);

}  // namespace base::fu
