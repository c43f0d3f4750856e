#include "shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "fu.hpp"
#include "log/handle.hpp"
#include "retry.hpp"
#include "unique_fd.hpp"

extern char** environ;

namespace base {

namespace {

std::string os_error(int code) {
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return err(os_error(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Where the shell's standard streams go; a negative descriptor keeps the visor's own.
struct Streams {
    bool null_stdin = false;
    int out = -1;
    int err = -1;
};

// Starts "/bin/sh -c cmd" without forking this (multi-threaded) process. The shell gets a clean
// signal mask and default SIGPIPE handling whatever this thread has.
Result<pid_t> spawn_sh(const std::string& cmd, const Streams& streams) {
    posix_spawn_file_actions_t actions;
    if (const int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
        return err(os_error(rc));
    }
    posix_spawnattr_t attr;
    if (const int rc = ::posix_spawnattr_init(&attr); rc != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return err(os_error(rc));
    }
    struct Cleanup {
        posix_spawn_file_actions_t* actions;
        posix_spawnattr_t* attr;
        ~Cleanup() {
            ::posix_spawn_file_actions_destroy(actions);
            ::posix_spawnattr_destroy(attr);
        }
    } cleanup{&actions, &attr};

    int rc = 0;
    if (streams.null_stdin) {
        rc = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (rc == 0 && streams.out >= 0) {
        rc = ::posix_spawn_file_actions_adddup2(&actions, streams.out, STDOUT_FILENO);
    }
    if (rc == 0 && streams.err >= 0) {
        rc = ::posix_spawn_file_actions_adddup2(&actions, streams.err, STDERR_FILENO);
    }
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &no_signals);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0)
        rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) return err(os_error(rc));

    std::string arg0 = "/bin/sh";
    std::string arg1 = "-c";
    std::string arg2 = cmd;
    std::array<char*, 4> argv{arg0.data(), arg1.data(), arg2.data(), nullptr};
    pid_t pid = -1;
    rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv.data(), environ);
    if (rc != 0) return err(os_error(rc));
    return pid;
}

// Collects the child; the only place a shell is reaped.
Result<int> reap(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return err(os_error(errno));
    }
}

// Reads both pipes to their ends together, so that a command filling one of them while we wait
// on the other cannot block either side.
Result<void> drain(UniqueFd& out_fd, UniqueFd& err_fd, std::string& out, std::string& errs) {
    std::array<pollfd, 2> fds{pollfd{out_fd.get(), POLLIN, 0}, pollfd{err_fd.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&out, &errs};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return err(os_error(errno));
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) return err(os_error(errno));
            if (n == 0) {
                fds[i].fd = -1;
                --open;
                continue;
            }
            sinks[i]->append(buf, static_cast<std::size_t>(n));
        }
    }
    return {};
}

std::string status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* abbrev = ::sigabbrev_np(sig);
        return fmt::format("signal: {} (SIG{}){}", sig, abbrev != nullptr ? abbrev : "?",
                           WCOREDUMP(status) ? " (core dumped)" : "");
    }
    return fmt::format("wait status: {}", status);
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
    auto out_pipe = expect_r(make_pipe(), cmd);
    auto err_pipe = expect_r(make_pipe(), cmd);
    const pid_t pid =
        expect_r(spawn_sh(cmd, {true, out_pipe.write.get(), err_pipe.write.get()}), cmd);
    // Our copies of the write ends must go, or the pipes never reach their end.
    out_pipe.write.reset();
    err_pipe.write.reset();
    std::string out;
    std::string errs;
    const Result<void> drained = drain(out_pipe.read, err_pipe.read, out, errs);
    const int status = expect_r(reap(pid), cmd);
    expect_r(drained, cmd);
    if (status != 0) {
        return err(fmt::format(
            "Shell::output() failed. cmd: \"{}\". output: \"Output {{ status: {}, stdout: {}, "
            "stderr: {} }}\"",
            cmd, status_text(status), diag(out), diag(errs)));
    }
    if (auto bad = fu::utf8_error(out)) {
        return err(fmt::format("Shell::output() stdout of \"{}\" is not text: {}", cmd, *bad));
    }
    return std::string(trim(out));
}

bool Shell::wait() {
    const std::string out_fln = fu::tmp("shell_rs_out/" + fu::unique_name());
    if (cmd_.find("2>&1") == std::string::npos) {
        if (cmd_.starts_with('(') || cmd_.ends_with(')')) fatal_plain(cmd_);
        // The path lies under the user's home directory, whose name we do not choose.
        const std::string quoted = shell_quote(out_fln);
        cmd_ = "(" + cmd_ + ") > " + quoted + " 2>&1 && rm " + quoted;
    }
    if (!quiet_) log::upkeep();
    const Result<pid_t> pid = spawn_sh(cmd_, {});
    if (!pid) throw_msg(fmt::format("Shell::wait spawn [{}] err {}", cmd_, pid.error().msg));
    const Result<int> status = reap(*pid);
    if (!status) {
        throw_msg(fmt::format("Shell::wait waiting [{}] err {}", cmd_, status.error().msg));
    }
    return *status == 0;
}

Result<void> Shell::wait_result() {
    if (wait()) return {};
    return err("Shell::wait_result failed, cmd: " + cmd_);
}

void Shell::wait_check() && {
    expect_r(wait_result());
}

Result<void> Shell::wait_retry_allow_fail(std::string_view desc,
                                          std::optional<std::vector<double>> sleeps) {
    return sleep_retry(desc, std::move(sleeps), [this] { return wait_result(); });
}

void Shell::wait_retry(std::optional<std::vector<double>> sleeps) {
    expect_r(wait_retry_allow_fail("shell::wait_retry_allow_fail", std::move(sleeps)));
}

}  // namespace base
