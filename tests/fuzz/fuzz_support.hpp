#pragma once
// What every fuzz target shares: a property check that stops with a readable report, a private
// HOME for the process, input files in it, and a probe for inputs whose defined outcome is a
// fatal stop.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

namespace fuzz {

namespace fs = std::filesystem;

// A broken property is a finding: report it with the input's length and abort, so that the
// fuzzer keeps the input.
[[noreturn]] inline void property_failed(const char* expr, const char* file, int line,
                                         const std::string& detail) {
    std::fprintf(stderr, "property failed at %s:%d: %s\n%s\n", file, line, expr, detail.c_str());
    std::abort();
}

#define FUZZ_CHECK(cond, detail)                                                   \
    do {                                                                           \
        if (!(cond)) ::fuzz::property_failed(#cond, __FILE__, __LINE__, (detail)); \
    } while (0)

// The input as text, shown in a failed property: escaped and cut short.
inline std::string shown(std::string_view text) {
    std::string out = "\"";
    for (const char c : text.substr(0, 300)) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b >= 0x20 && b < 0x7f) {
            out += c;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", b);
            out += buf;
        }
    }
    out += text.size() > 300 ? "\"..." : "\"";
    return out;
}

// HOME for the whole process, made before anything reads the host directories, removed at exit.
inline const fs::path& home() {
    static const fs::path dir = [] {
        std::string templ = (fs::temp_directory_path() / "qv-fuzz-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        ::setenv("HOME", templ.c_str(), 1);
        fs::create_directories(fs::path(templ) / "pelt");
        static const std::string owned = templ;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(owned, ec);
        });
        return fs::path(templ);
    }();
    return dir;
}

inline fs::path pelt() {
    return home() / "pelt";
}

// Writes bytes to a file below HOME, parents created; returns its path.
inline std::string put(const fs::path& rel, std::string_view bytes) {
    const fs::path path = home() / rel;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "could not write %s\n", path.c_str());
        std::abort();
    }
    return path.string();
}

struct Outcome {
    bool stopped = false;  // ended by SIGABRT, as a fatal stop ends
    int exit_code = -1;    // the child's exit code when it returned
    std::string err;       // everything it wrote to standard error
};

// Runs `fn` in a child process with default signal handling and standard error captured. The
// child exits with what `fn` returns; a fatal stop shows as `stopped`.
template <class Fn>
Outcome run_isolated(Fn&& fn) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::abort();
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        std::abort();
    }
    if (pid == 0) {
        ::signal(SIGABRT, SIG_DFL);
        ::dup2(fds[1], STDERR_FILENO);
        const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
        const int code = std::forward<Fn>(fn)();
        std::fflush(nullptr);
        ::_exit(code);
    }
    ::close(fds[1]);
    Outcome out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.err.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        out.stopped = WTERMSIG(status) == SIGABRT;
        if (!out.stopped) {
            std::fprintf(stderr, "child ended by signal %d:\n%s\n", WTERMSIG(status),
                         out.err.c_str());
            std::abort();
        }
    } else {
        out.exit_code = WEXITSTATUS(status);
    }
    return out;
}

// What the comment stripper refuses: a line that does not begin with "#" (after white space)
// with a double quote after its first "#".
inline bool uncomment_refuses(std::string_view text) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        const std::size_t hash = line.find('#');
        if (hash != std::string_view::npos) {
            const std::size_t first = line.find_first_not_of(" \t\n\r\v\f");
            if (line[first] != '#' && line.find('"', hash) != std::string_view::npos) return true;
        }
        if (nl == std::string_view::npos) return false;
        start = nl + 1;
    }
}

}  // namespace fuzz
