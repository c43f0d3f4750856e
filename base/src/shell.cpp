#include "shell.hpp"

#include <array>
#include <filesystem>
#include <utility>

#include "dirs.hpp"
#include "paths.hpp"
#include "retry.hpp"
#include "run.hpp"
#include "spawn.hpp"
#include "upkeep.hpp"

namespace base {

namespace {

// Housekeeping commands finish in moments; one that hangs must not hold the supervision loop.
constexpr double k_shell_deadline_secs = 120.0;
// Failure texts quote what a command printed, cut short: it is outside content.
std::string cut(std::string_view text) {
    return cut_chars(text, max_quoted_chars);
}

SpawnOptions sh_options(const std::string& cmd) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", cmd};
    return o;
}

bool is_reserved_word(std::string_view word) {
    static constexpr std::array<std::string_view, 17> words{
        "case",     "coproc", "do", "done",   "elif", "else", "esac",  "fi",   "for",
        "function", "if",     "in", "select", "then", "time", "until", "while"};
    for (const auto w : words) {
        if (w == word) return true;
    }
    return false;
}

bool is_safe_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./:,+@%").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_quote(std::string_view arg) {
    if (arg.find('\0') != std::string_view::npos) {
        throw_msg("shell_quote: an argument holding a NUL character cannot reach the shell", arg);
    }
    bool bare = !arg.empty() && !is_reserved_word(arg);
    for (const char c : arg) bare = bare && is_safe_char(c);
    if (bare) return std::string(arg);
    std::string out = "'";
    for (const char c : arg) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

Shell Shell::from_cmd(std::string cmd, bool quiet) {
    return Shell(std::move(cmd), quiet);
}

Shell Shell::from_args(const std::vector<std::string>& args, bool quiet) {
    std::vector<std::string> words;
    words.reserve(args.size());
    for (const auto& arg : args) {
        if (!trim(arg).empty()) words.push_back(shell_quote(arg));
    }
    return Shell(join(words, " "), quiet);
}

Result<std::string> Shell::output() const {
    const std::string& cmd = cmd_;
    RunOptions run;
    run.deadline_secs = k_shell_deadline_secs;
    // A command the system cannot start now (no processes or memory left: the node's threads
    // count against the same limit) fails like any other failing command; its caller decides.
    const Result<RunResult> started = run_program(sh_options(cmd), run);
    if (!started)
        return err(
            fmt::format("Shell::output() could not start \"{}\": {}", cmd, started.error().msg));
    const RunResult& res = *started;
    if (!res.ok()) {
        return err(fmt::format(
            "Shell::output() failed. cmd: \"{}\". output: \"Output {{ status: {}, stdout: {}, "
            "stderr: {} }}\"",
            cmd, res.describe(run), diag(cut(res.out)), diag(cut(res.err))));
    }
    if (auto bad = fu::utf8_error(res.out)) {
        return err(fmt::format("Shell::output() stdout of \"{}\" is not text: {}", cmd, *bad));
    }
    return std::string(trim(res.out));
}

bool Shell::wait() {
    if (cmd_.find("2>&1") == std::string::npos) {
        if (cmd_.starts_with('(') || cmd_.ends_with(')')) fatal_plain(cmd_);
        const std::string dir = pelt_dir() + "/tmp/shell_rs_out";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            // A full or read-only disk loses the kept output, never the command (the kill
            // step's among them).
            cmd_ = "(" + cmd_ + ") > /dev/null 2>&1";
        } else {
            // The path lies under the user's home directory, whose name we do not choose.
            const std::string quoted = shell_quote(dir + "/" + fu::unique_name());
            cmd_ = "(" + cmd_ + ") > " + quoted + " 2>&1 && rm " + quoted;
        }
    }
    if (!quiet_) upkeep();
    RunOptions run;
    run.deadline_secs = k_shell_deadline_secs;
    run.capture = false;
    auto spawn = sh_options(cmd_);
    spawn.null_stdin = true;
    const Result<RunResult> res = run_program(spawn, run);
    // Not started is not done: the caller's answer to a failed command applies.
    if (!res) return false;
    return res->ok();
}

Result<void> Shell::wait_result() {
    if (wait()) return {};
    return err("Shell::wait_result failed, cmd: " + cmd_);
}

void Shell::wait_check() && {
    expect_r(wait_result());
}

Result<void> Shell::wait_retry_allow_fail(std::string_view desc,
                                          const std::optional<std::vector<double>>& sleeps) {
    return sleep_retry(desc, sleeps, [this] { return wait_result(); });
}

void Shell::wait_retry(const std::optional<std::vector<double>>& sleeps) {
    expect_r(wait_retry_allow_fail("shell::wait_retry_allow_fail", sleeps));
}

}  // namespace base
