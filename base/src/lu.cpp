#include "lu.hpp"

#include "dirs.hpp"
#include "fu.hpp"
#include "io.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace base::lu {

const std::string& exe_name() {
    static const std::string name = exe_path() ? fu::basename(*exe_path()) : std::string();
    return name;
}

std::string console_line(Time now, Level level, std::string_view exe, std::string_view msg,
                         const std::vector<std::string>& named) {
    const std::string stamp =
        now.format("%Y-%m-%dT%H:%M:%S") + fmt::format(".{:03}Z", now.nanos() / 1000000);
    std::string line =
        fmt::format("{} {} >>> {} @@ {}", stamp, level == Level::Warn ? "WARN" : "ERROR", exe, msg);
    if (!named.empty()) line += " @@ " + join(named, " @ ");
    line += "\n\n";
    return line;
}

void console(Level level, std::string_view msg, const std::vector<std::string>& named) {
    // One lock keeps lines of different threads whole.
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    std::string line = console_line(Time::now(), level, exe_name(), msg, named);
    // Under the journal each line carries its priority, so that warnings and errors can be
    // filtered; the text itself is the same.
    if (stdout_is_journal())
        line = with_priority(line, level == Level::Warn ? k_priority_warning : k_priority_err);
    errno = 0;
    if (!write_all(STDOUT_FILENO, line))
        fatal_plain(fmt::format("failed printing to stdout: {}",
                                errno != 0 ? errno_text(errno) : "nothing written"));
}

}  // namespace base::lu
