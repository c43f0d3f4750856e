#pragma once
// Small helpers shared by the tests: whole-file reads and writes, a per-process HOME, and a
// standard stream captured into a file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace test_support {

namespace fs = std::filesystem;

inline void put(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One HOME per process (the host directories are worked out once per process, and ctest runs
// every case in its own), made from a mkdtemp template inside the test's temporary directory.
class TempHome : public testing::Environment {
  public:
    explicit TempHome(std::string templ) : templ_(std::move(templ)) {}
    void SetUp() override {
        std::string path = (fs::path(testing::TempDir()) / templ_).string();
        ASSERT_NE(::mkdtemp(path.data()), nullptr);
        dir_ = path;
        ASSERT_EQ(::setenv("HOME", dir_.c_str(), 1), 0);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

  private:
    std::string templ_;
    std::string dir_;
};

// One file descriptor pointed at a file for as long as it lives.
class FdCapture {
  public:
    FdCapture(int fd, fs::path file) : fd_(fd), file_(std::move(file)) {
        saved_ = ::dup(fd_);
        const int out = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(out, fd_);
        ::close(out);
    }
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;
    ~FdCapture() { restore(); }
    std::string text() {
        restore();
        return slurp(file_);
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }
    int fd_;
    fs::path file_;
    int saved_ = -1;
};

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

}  // namespace test_support
