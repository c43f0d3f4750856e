#pragma once
// What the unit tests of every module share: whole-file reads and writes, waiting with a
// deadline, temporary directories and HOMEs, a standard stream captured into a file, a directory
// that refuses writes, and what /proc says of a process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace qv_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The whole file; empty when it cannot be read.
inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the file whole, and the directories above it.
inline void put(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

// Replaces the file in one rename, for a file that a running process may read at any moment.
inline void replace_file(const fs::path& path, std::string_view content) {
    const fs::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, path);
}

// Polls `done` until it holds or `deadline` passes; true when it held.
template <class Pred>
bool poll_until(Pred&& done, std::chrono::milliseconds deadline = 20s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// A result that may fail (value or an error with its text in `msg`): an empty `error` wants a
// value, any other exactly that failure text.
template <class Result>
void expect_outcome(const Result& got, std::string_view error, std::string_view what) {
    if (error.empty()) {
        EXPECT_TRUE(got.has_value()) << what << ": " << got.error().msg;
    } else {
        ASSERT_FALSE(got.has_value()) << what;
        EXPECT_EQ(got.error().msg, error) << what;
    }
}

// A name no other process or file of the host carries: `prefix`, this process's id and a random
// number.
// Whether the whole of `text` matches the POSIX extended expression `ere`; the text of every
// group in `groups` (the whole match first). <regex.h> and not std::regex, whose templates
// cost minutes of compile time per test file.
inline bool full_match(const std::string& text, const std::string& ere,
                       std::vector<std::string>* groups = nullptr) {
    regex_t re;
    if (::regcomp(&re, ("^" + ere + "$").c_str(), REG_EXTENDED) != 0) {
        ADD_FAILURE() << "bad expression: " << ere;
        return false;
    }
    std::vector<regmatch_t> m(re.re_nsub + 1);
    const bool ok = ::regexec(&re, text.c_str(), m.size(), m.data(), 0) == 0;
    ::regfree(&re);
    if (ok && groups != nullptr) {
        groups->clear();
        for (const regmatch_t& g : m) {
            groups->push_back(g.rm_so < 0
                                  ? std::string()
                                  : text.substr(static_cast<std::size_t>(g.rm_so),
                                                static_cast<std::size_t>(g.rm_eo - g.rm_so)));
        }
    }
    return ok;
}

inline std::string unique_name(std::string_view prefix) {
    static std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{}{}x{:x}", prefix, ::getpid(), rng());
}

// A value of the build directory's CMake cache ("CMAKE_COMMAND"); empty when it has none.
inline std::string build_cache_value(std::string_view key) {
    std::ifstream cache(QV_BUILD_DIR "/CMakeCache.txt");
    for (std::string line; std::getline(cache, line);)
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return line.substr(line.find('=') + 1);
    return "";
}

// A single-quoted shell word.
inline std::string sh_quote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A fresh directory made from a mkdtemp template (ending in "XXXXXX") in the test's temporary
// directory; removed with everything in it at the end.
class TempDir {
  public:
    explicit TempDir(std::string_view templ = "qv-test-XXXXXX") {
        std::string path = (fs::path(testing::TempDir()) / templ).string();
        if (::mkdtemp(path.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed for " + path);
        path_ = path;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

// One HOME per process (the host directories are worked out once per process, and ctest runs
// every case in its own), made from a mkdtemp template inside the test's temporary directory.
class TempHome : public testing::Environment {
  public:
    explicit TempHome(std::string templ) : templ_(std::move(templ)) {}
    void SetUp() override {
        dir_.emplace(templ_);
        ASSERT_EQ(::setenv("HOME", dir_->path().c_str(), 1), 0);
    }
    void TearDown() override { dir_.reset(); }

  private:
    std::string templ_;
    std::optional<TempDir> dir_;
};

// Gives every case of the program that HOME: call it at namespace scope, before main.
inline testing::Environment* add_temp_home(std::string templ) {
    return testing::AddGlobalTestEnvironment(new TempHome(std::move(templ)));
}

// A directory `name` under `parent`, made if missing.
inline std::string subdir(const std::string& parent, std::string_view name) {
    std::string dir = parent + "/" + std::string(name);
    fs::create_directories(dir);
    return dir;
}

// A fresh HOME with a "pelt" directory, and the host's two identity files where a case gives
// them. The constants read HOME once per process: make it before their first use.
struct Host {
    TempDir dir;
    fs::path home;
    fs::path pelt;

    explicit Host(std::string_view templ, std::optional<std::string_view> static_config = {},
                  std::optional<std::string_view> aws_name = {})
        : dir(templ), home(dir.path()), pelt(home / "pelt") {
        fs::create_directories(pelt / "code");
        if (static_config) put(pelt / "code" / "static_config", *static_config);
        if (aws_name) put(pelt / "aws_name", *aws_name);
        ::setenv("HOME", home.c_str(), 1);
    }
};

// One file descriptor (standard output or error) pointed at a file for as long as it lives.
class FdCapture {
  public:
    FdCapture(int fd, fs::path file) : fd_(fd), file_(std::move(file)) {
        std::fflush(nullptr);
        saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
        const int out = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(out, fd_);
        ::close(out);
    }
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;
    ~FdCapture() { restore(); }

    // Everything written so far; the capture goes on.
    std::string so_far() const {
        std::fflush(nullptr);
        return slurp(file_);
    }
    // Everything written; the descriptor is itself again.
    std::string text() {
        restore();
        return slurp(file_);
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }
    int fd_;
    fs::path file_;
    int saved_ = -1;
};

// Standard output written while `fn` runs, kept in `file`.
template <class Fn>
std::string stdout_of(const fs::path& file, Fn&& fn) {
    FdCapture capture(STDOUT_FILENO, file);
    fn();
    return capture.text();
}

// Makes an existing directory refuse every write, for real: as root (whom permissions do not
// stop) through a read-only bind mount in a mount namespace of this process's own, otherwise
// by its permissions. Call it while the process has a single thread. False when neither works.
inline bool make_read_only(const fs::path& dir) {
    if (::geteuid() != 0) {
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec, ec);
        return !ec;
    }
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // Nothing mounted here may reach the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    return ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// Undoes `make_read_only`, so that the directory can be removed.
inline void make_writable(const fs::path& dir) {
    if (::geteuid() == 0) {
        (void)::umount2(dir.c_str(), MNT_DETACH);
        return;
    }
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, ec);
}

// The state letter of /proc/<pid>/stat ('S', 'Z', ...); '\0' when there is no such process.
inline char proc_state(pid_t pid) {
    const std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

// No process has this id any more.
inline bool pid_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The process no longer runs: gone, or a zombie its parent has not collected yet.
inline bool pid_ended(pid_t pid) {
    return pid_gone(pid) || proc_state(pid) == 'Z';
}

}  // namespace qv_test
