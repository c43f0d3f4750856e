#include "system.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

#include "diag.hpp"
#include "failure.hpp"
#include "proc.hpp"
#include "retry.hpp"

namespace net_utils {

namespace {

// A process counts by the program it runs, never by a piece of its command line: a look-alike
// (`tail -F /var/log/qv-node.log`, `grep qv-visor`, an editor on `qv-visor.json`, a wrapper such
// as `timeout 100 ./qv-visor`) runs another program. Debuggers, editors, privileged wrappers,
// shells given a command string and build tools therefore need no exclusion list of their own.

// Programs that run a script named as their next word: a script started through its first line
// appears as "<interpreter> <script path> <arguments>".
bool is_interpreter(std::string_view name) {
    static constexpr std::string_view k_interpreters[] = {
        "sh", "bash", "dash", "ash", "zsh", "ksh", "mksh", "perl", "ruby", "node",
    };
    for (const auto i : k_interpreters)
        if (name == i) return true;
    // python, python3, python3.11, python2.7
    if (!name.starts_with("python")) return false;
    name.remove_prefix(6);
    const std::size_t dot = name.find('.');
    const auto digits = [](std::string_view d) {
        return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (dot == std::string_view::npos) return name.empty() || digits(name);
    return digits(name.substr(0, dot)) && digits(name.substr(dot + 1));
}

std::string_view base_name(std::string_view word) {
    const std::size_t slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

constexpr std::pair<char, std::string_view> k_state_names[] = {
    {'R', "Run"},    {'S', "Sleep"},  {'D', "UninterruptibleDiskSleep"},
    {'Z', "Zombie"}, {'T', "Stop"},   {'t', "Tracing"},
    {'X', "Dead"},   {'x', "Dead"},   {'K', "Wakekill"},
    {'W', "Waking"}, {'P', "Parked"}, {'I', "Idle"},
};

// Arguments are NUL-terminated; a program that rewrote its arguments may leave NUL padding.
void cmdline_to_text(std::string& raw) {
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    for (char& ch : raw)
        if (ch == '\0') ch = ' ';
}

// The chain of this process's parents up to the first process of its pid namespace. A wrapper
// that started the visor (timeout, sudo, a shell or a script of the same name) never counts;
// the visor itself does, so that a twin check sees exactly one instance when it runs alone.
std::vector<int> ancestors() {
    std::vector<int> out;
    int pid = ::getpid();
    // The chain cannot be longer than the table; the bound only guards against a loop.
    while (out.size() < 4096) {
        const auto fields = base::proc::stat_of(pid);
        if (!fields || fields->ppid <= 0 || std::ranges::find(out, fields->ppid) != out.end())
            break;
        out.push_back(pid = fields->ppid);
    }
    return out;
}

std::int64_t boot_time_secs() {
    std::string text;
    if (!base::proc::read_file("/proc/stat", text)) base::fatal_plain("could not read /proc/stat");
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

std::string_view program_name(std::string_view raw_cmdline) {
    const std::size_t end = std::min(raw_cmdline.find('\0'), raw_cmdline.size());
    const std::string_view first = base_name(raw_cmdline.substr(0, end));
    if (!is_interpreter(first) || end == raw_cmdline.size()) return first;
    std::string_view second = raw_cmdline.substr(end + 1);
    second = second.substr(0, std::min(second.find('\0'), second.size()));
    // No script: the interpreter itself, given options or a command string.
    if (second.empty() || second.starts_with('-')) return first;
    return base_name(second);
}

ProcMap procs_named(const std::vector<std::string>& programs) {
    const auto pids = base::proc::pids();
    // A half-read table could hide a duplicate process: better stop than pass.
    if (!pids) base::fatal_plain(pids.error().msg);

    static const long clk_tck = ::sysconf(_SC_CLK_TCK);
    if (clk_tck <= 0) base::fatal_plain("sysconf(_SC_CLK_TCK) gave no clock tick rate");
    std::optional<std::int64_t> btime;      // read once, and only when some process needs it
    std::optional<std::vector<int>> above;  // this process's ancestors, likewise

    ProcMap out;
    std::string cmd, parent_cmd;
    for (const pid_t pid : *pids) {
        if (!base::proc::read_file(fmt::format("/proc/{}/cmdline", pid), cmd)) continue;
        const std::string_view program = program_name(cmd);
        if (std::ranges::find(programs, program) == programs.end()) continue;
        if (!above) above = ancestors();
        if (std::ranges::find(*above, pid) != above->end()) continue;

        const auto fields = base::proc::stat_of(pid);
        if (!fields) continue;
        // A copy that a process forked of itself (a helper that runs without exec, or a child
        // between its fork and its exec) carries its parent's command line: it is part of that
        // instance, not a second one. A parent among this process's ancestors is not counted,
        // so what it started is.
        if (std::ranges::find(*above, fields->ppid) == above->end() &&
            base::proc::read_file(fmt::format("/proc/{}/cmdline", fields->ppid), parent_cmd) &&
            program_name(parent_cmd) == program)
            continue;
        if (!btime) btime = boot_time_secs();
        const std::int64_t start =
            *btime +
            static_cast<std::int64_t>(fields->start_ticks / static_cast<std::uint64_t>(clk_tck));
        cmdline_to_text(cmd);
        out.emplace(pid, fmt::format("{} {} {}", cmd, state_name(fields->state), start));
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
    const ProcMap m = procs_named(keywords);
    if (!m.empty())
        base::fatal_plain("matching procs found for keywords " + procs_diag(m) + " " +
                          keywords_diag(keywords));
}

namespace {
// "<command line> <state> <start>": the same process when the pid and the start agree (the
// state may change in between).
bool same_process(std::string_view a, std::string_view b) {
    return a.substr(a.rfind(' ') + 1) == b.substr(b.rfind(' ') + 1);
}
}  // namespace

void assert_single_proc(std::string_view binary_name) {
    const ProcMap first = procs_named({std::string(binary_name)});
    if (first.size() < 2) return;
    // The loser of two starts in the same moment may still be on its way out: only a match
    // that is still there a second later counts.
    base::sleep_blocking(1.0);
    ProcMap still;
    for (auto& [pid, desc] : procs_named({std::string(binary_name)})) {
        const auto before = first.find(pid);
        if (before != first.end() && same_process(before->second, desc))
            still.emplace(pid, std::move(desc));
    }
    if (still.size() >= 2)
        base::fatal_plain("more than one matching proc found for keywords matching_procs=" +
                          procs_diag(still) + " binary_name=" + std::string(binary_name));
}

}  // namespace net_utils
