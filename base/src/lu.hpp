#pragma once
// Console lines: the visor's whole voice on standard output.

#include <string>
#include <string_view>
#include <vector>

#include "time.hpp"

namespace base::lu {

enum class Level { Warn, Error };

// File name of the running executable, empty when it cannot be determined.
const std::string& exe_name();

// "2025-01-09T06:31:56.123Z WARN >>> qv-visor @@ message @@ [a: 1] @ [b: 2]\n\n"
std::string console_line(Time now, Level level, std::string_view exe, std::string_view msg,
                         const std::vector<std::string>& named = {});

// Writes one console line to standard output; a line that cannot be written is a fatal stop.
void console(Level level, std::string_view msg, const std::vector<std::string>& named = {});

inline void warn(std::string_view msg, const std::vector<std::string>& named = {}) {
    console(Level::Warn, msg, named);
}

}  // namespace base::lu
