#include "system.hpp"
#include "unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "diag.hpp"
#include "failure.hpp"

namespace net_utils {

namespace {

// Processes that name a watched binary without being one of its instances: debuggers and
// editors opened on it, privileged wrappers, the visor's own shell commands, and the build
// tooling of this C++/CMake project. The tooling commands, matched as literal texts:
//   - "cmake --build" builds (and with a run target, runs) the program,
//   - "ctest " builds and runs its tests;
//   both only count when a python script drives them;
//   - "watchexec" is the file watcher that rebuilds and reruns on changes;
//   - "clang-tidy" checks the sources without building them.
constexpr std::string_view k_build_run_cmd = "cmake --build";
constexpr std::string_view k_test_cmd = "ctest ";
constexpr std::string_view k_file_watcher = "watchexec";
constexpr std::string_view k_check_cmd = "clang-tidy";

bool excluded(std::string_view cmd) {
    return cmd.starts_with("gdb") || cmd.starts_with("sudo ") ||
           (cmd.contains("python") &&
            (cmd.contains(k_build_run_cmd) || cmd.contains(k_test_cmd))) ||
           cmd.starts_with("vim") || cmd.starts_with("/bin/sh -c") ||
           cmd.contains(k_file_watcher) || cmd.contains(k_check_cmd);
}

constexpr std::pair<char, std::string_view> k_state_names[] = {
    {'R', "Run"},    {'S', "Sleep"},  {'D', "UninterruptibleDiskSleep"},
    {'Z', "Zombie"}, {'T', "Stop"},   {'t', "Tracing"},
    {'X', "Dead"},   {'x', "Dead"},   {'K', "Wakekill"},
    {'W', "Waking"}, {'P', "Parked"}, {'I', "Idle"},
};

// A description is the command line followed by " <state name> <digits>". A keyword without a
// space that is neither digits nor a piece of a state name can only be found in the command
// line, so a process whose command line lacks it cannot match and its stat line need not be read.
bool may_match_after_cmdline(std::string_view keyword) {
    if (keyword.contains(' ')) return true;
    if (keyword.find_first_not_of("0123456789") == std::string_view::npos) return true;
    for (const auto& [letter, name] : k_state_names)
        if (name.contains(keyword)) return true;
    // Pieces of "Unknown(<code>)".
    return keyword.find_first_not_of("Unknow()0123456789") == std::string_view::npos;
}

// Reads a whole /proc file into `out`, reusing its storage; false when it cannot be read
// (typically because the process has just gone).
bool read_proc_file(int dir_fd, const char* rel, std::string& out) {
    const base::UniqueFd fd(::openat(dir_fd, rel, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    if (out.capacity() < 4096) out.reserve(4096);
    out.resize(out.capacity());
    std::size_t len = 0;
    for (;;) {
        if (len == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
    }
    out.resize(len);
    return true;
}

// Arguments are NUL-terminated; a program that rewrote its arguments may leave NUL padding.
void cmdline_to_text(std::string& raw) {
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    for (char& ch : raw)
        if (ch == '\0') ch = ' ';
}

std::int64_t boot_time_secs(int proc_fd) {
    std::string text;
    if (!read_proc_file(proc_fd, "stat", text)) base::fatal_plain("could not read /proc/stat");
    const std::string_view v(text);
    const std::size_t at = v.starts_with("btime ") ? 0 : v.find("\nbtime ");
    if (at == std::string_view::npos) base::fatal_plain("no btime line in /proc/stat");
    const std::size_t begin = v.find(' ', at + 1) + 1;
    std::int64_t secs = 0;
    const auto [ptr, ec] = std::from_chars(v.data() + begin, v.data() + v.size(), secs);
    if (ec != std::errc{}) base::fatal_plain("bad btime line in /proc/stat");
    return secs;
}

}  // namespace

std::string state_name(char letter) {
    for (const auto& [l, name] : k_state_names)
        if (l == letter && letter != '\0') return std::string(name);
    return fmt::format("Unknown({})", static_cast<unsigned>(static_cast<unsigned char>(letter)));
}

std::optional<StatFields> parse_stat_line(std::string_view line) {
    const std::size_t close = line.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(close + 1);
    // Fields 3 (state) to 22 (start time) follow the command name, separated by single spaces.
    StatFields out;
    for (int field = 3; field <= 22; ++field) {
        if (!rest.starts_with(' ')) return std::nullopt;
        rest.remove_prefix(1);
        const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
        const std::string_view token = rest.substr(0, end);
        if (field == 3) {
            out.state = token.empty() ? '\0' : token.front();
        } else if (field == 22) {
            const auto [ptr, ec] =
                std::from_chars(token.data(), token.data() + token.size(), out.start_ticks);
            if (ec != std::errc{} || ptr != token.data() + token.size() || token.empty())
                return std::nullopt;
        }
        rest.remove_prefix(end);
    }
    return out;
}

ProcMap matching_procs(const std::vector<std::string>& keywords) {
    const int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0)
        base::fatal_plain(fmt::format("could not open /proc: {}", std::strerror(errno)));
    // Owns proc_fd from here on.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(proc_fd), &::closedir);
    if (dir == nullptr) {
        ::close(proc_fd);
        base::fatal_plain(fmt::format("could not list /proc: {}", std::strerror(errno)));
    }

    std::vector<std::string_view> cmdline_only, anywhere;
    for (const auto& k : keywords)
        (may_match_after_cmdline(k) ? anywhere : cmdline_only).push_back(k);

    static const long clk_tck = ::sysconf(_SC_CLK_TCK);
    if (clk_tck <= 0) base::fatal_plain("sysconf(_SC_CLK_TCK) gave no clock tick rate");
    std::optional<std::int64_t> btime;  // read once, and only when some process needs it

    ProcMap out;
    std::string cmd, stat;
    char rel[32];
    for (;;) {
        errno = 0;
        const dirent* ent = ::readdir(dir.get());
        if (ent == nullptr) {
            // A half-read table could hide a duplicate process: better stop than pass.
            if (errno != 0)
                base::fatal_plain(fmt::format("could not list /proc: {}", std::strerror(errno)));
            break;
        }
        int pid = 0;
        const std::string_view name(ent->d_name);
        const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc{} || ptr != name.data() + name.size() || pid <= 0) continue;

        std::snprintf(rel, sizeof rel, "%d/cmdline", pid);
        if (!read_proc_file(proc_fd, rel, cmd)) continue;
        cmdline_to_text(cmd);
        if (excluded(cmd)) continue;
        bool possible = true;
        for (const auto k : cmdline_only) {
            if (!cmd.contains(k)) {
                possible = false;
                break;
            }
        }
        if (!possible) continue;

        std::snprintf(rel, sizeof rel, "%d/stat", pid);
        if (!read_proc_file(proc_fd, rel, stat)) continue;
        const auto fields = parse_stat_line(stat);
        if (!fields) continue;
        if (!btime) btime = boot_time_secs(proc_fd);
        const std::int64_t start =
            *btime +
            static_cast<std::int64_t>(fields->start_ticks / static_cast<std::uint64_t>(clk_tck));
        std::string desc = fmt::format("{} {} {}", cmd, state_name(fields->state), start);
        bool all = true;
        for (const auto k : anywhere) {
            if (!std::string_view(desc).contains(k)) {
                all = false;
                break;
            }
        }
        if (all) out.emplace(pid, std::move(desc));
    }
    return out;
}

std::string procs_diag(const ProcMap& procs) {
    std::string out = "{";
    for (const auto& [pid, desc] : procs) {
        if (out.size() > 1) out += ", ";
        out += fmt::format("Pid({}): {}", pid, base::diag(desc));
    }
    return out + "}";
}

std::string keywords_diag(const std::vector<std::string>& keywords) {
    return base::diag(keywords);
}

void assert_no_matching_procs(const std::vector<std::string>& keywords) {
    const ProcMap m = matching_procs(keywords);
    if (!m.empty())
        base::fatal_plain("matching procs found for keywords " + procs_diag(m) + " " +
                          keywords_diag(keywords));
}

void assert_single_proc(std::string_view binary_name, bool exclude_tmux) {
    ProcMap m = matching_procs({std::string(binary_name)});
    if (exclude_tmux) std::erase_if(m, [](const auto& e) { return e.second.contains("tmux"); });
    if (m.size() >= 2)
        base::fatal_plain("more than one matching proc found for keywords matching_procs=" +
                          procs_diag(m) + " binary_name=" + std::string(binary_name));
}

}  // namespace net_utils
