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
