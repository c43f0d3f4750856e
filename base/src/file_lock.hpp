#pragma once
// An exclusive lock on a file, held by this process for as long as the lock object lives: the
// kernel's proof that no other process of the same install runs beside this one.

#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>

#include "failure.hpp"
#include "io.hpp"

namespace base {

class FileLock {
  public:
    // Another process holds the lock: its pid when the kernel or the file tells it.
    struct Held {
        std::optional<pid_t> holder;
    };

    // Takes an exclusive `flock` on `path` without waiting, creating the file when missing
    // (never through a link, never anything but a regular file). Once taken, the file records
    // this process's pid for the people who read it. An error when the file cannot be opened
    // or locked at all.
    static Result<std::variant<FileLock, Held>> try_take(const std::string& path);

    // Takes over the lock an earlier image of this process held at `fd` when it re-executed
    // itself: the descriptor must be open on the regular file at `path` and hold its lock, which
    // flock proves (it fails for a lock held through any other open file). It is close-on-exec
    // again afterwards.
    static Result<FileLock> take_inherited(int fd, const std::string& path);
    // Whether `fd` is open on the file at `path` (the same file, not one of the same name).
    static bool same_file(int fd, const std::string& path);
    // Lets the descriptor survive an exec of this process (`keep`), or not.
    Result<void> keep_across_exec(bool keep) const;

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() = default;

    int fd() const { return fd_.get(); }

  private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    // Close-on-exec: neither the node nor any helper ever holds it on the visor's behalf.
    UniqueFd fd_;
};

// The pid that holds a flock on the file open at `fd`, from /proc/locks; nothing when no
// visible process does.
std::optional<pid_t> flock_holder(int fd);

}  // namespace base
