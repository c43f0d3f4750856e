/*
 * Reads the kernel's process table under /proc: the pids, the names in one of its directories,
 * whole files, link targets and the fields of a stat line. Directory streams are held in a
 * unique_ptr that closes them, and each_entry tells the end of a listing from a failed read. Only
 * pids returns an error; the other readers give nothing, empty or false when their process has
 * gone.
 */
#include "proc.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "diag.hpp"

namespace base::proc {

namespace {

using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

// Calls `fn` with each name of the directory stream; false when the listing broke off.
template <class Fn>
bool each_entry(DIR* dir, Fn&& fn) {
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells the two apart,
        // so errno is cleared before each call.
        errno = 0;
        // Each walk owns its stream, and glibc's readdir is safe across streams.
        const dirent* ent = ::readdir(dir);  // NOLINT(concurrency-mt-unsafe)
        if (ent == nullptr) return errno == 0;
        fn(std::string_view(ent->d_name));
    }
}

}  // namespace

Result<std::vector<pid_t>> pids() {
    const Dir dir(::opendir("/proc"), &::closedir);
    if (!dir) return err(fmt::format("could not open /proc: {}", errno_text(errno)));
    std::vector<pid_t> out;
    const bool whole = each_entry(dir.get(), [&](std::string_view name) {
        // Names that are not positive decimals, such as "self", are skipped.
        if (const auto pid = parse_decimal<pid_t>(name); pid && *pid > 0) out.push_back(*pid);
    });
    // errno still holds the failure of the readdir that broke the listing off.
    if (!whole) return err(fmt::format("could not list /proc: {}", errno_text(errno)));
    return out;
}

std::vector<std::string> entries(const std::string& dir_path) {
    std::vector<std::string> out;
    const Dir dir(::opendir(dir_path.c_str()), &::closedir);
    if (!dir) return out;
    (void)each_entry(dir.get(), [&](std::string_view name) {
        if (name != "." && name != "..") out.emplace_back(name);
    });
    return out;
}

bool read_file(const std::string& path, std::string& out, std::size_t cap) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        // On a failed open the old content is cleared, so a caller never sees the previous file's
        // text.
        out.clear();
        return false;
    }
    return read_to_end(fd.get(), out, cap).has_value();
}

std::string link_target(const std::string& path) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(path, ec);
    // Any error, including a path that is not a link, gives the empty string.
    return ec ? std::string() : target.string();
}

std::optional<StatFields> parse_stat_line(std::string_view line) {
    const std::size_t close = line.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // With the line "7 (a) b) S 1 ...", the last ')' closes the name, so rest starts at " S 1
    // ...": field 3 is "S" and field 4 is "1".
    std::string_view rest = line.substr(close + 1);
    // Fields 3 (state) to 22 (start time) follow the command name, separated by single spaces.
    StatFields out;
    for (int field = 3; field <= 22; ++field) {
        if (!rest.starts_with(' ')) return std::nullopt;
        rest.remove_prefix(1);
        // A token ends at a space, a line break or the end of the text, so the final field may end
        // with the line's '\n'.
        const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
        const std::string_view token = rest.substr(0, end);
        if (field == 3) {
            // An empty token, as two spaces in a row would give, leaves the state '\0' rather than
            // failing the parse.
            out.state = token.empty() ? '\0' : token.front();
        } else if (field == 4) {
            const auto ppid = parse_decimal<pid_t>(token);
            if (!ppid) return std::nullopt;
            out.ppid = *ppid;
        } else if (field == 22) {
            const auto ticks = parse_decimal<decltype(out.start_ticks)>(token);
            if (!ticks) return std::nullopt;
            out.start_ticks = *ticks;
        }
        // Only the token is removed, so the next round finds the separating space, or fails on the
        // '\n' or the end of the text.
        rest.remove_prefix(end);
    }
    return out;
}

std::optional<StatFields> stat_of(pid_t pid) {
    std::string line;
    // Read with a cap of 4096 bytes; a failed read or a failed parse both give nothing.
    if (!read_file(fmt::format("/proc/{}/stat", pid), line, 4096)) return std::nullopt;
    return parse_stat_line(line);
}

}  // namespace base::proc
