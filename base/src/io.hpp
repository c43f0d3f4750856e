#pragma once
// Descriptors, whole writes and bounded reads: every descriptor of the program is owned and
// closed exactly once, and every read of a file or pipe has a size it will not go past.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "result.hpp"

namespace base {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Hands the descriptor over to a new owner.
    int release() { return std::exchange(fd_, -1); }
    // Closes now, so that a failing close is seen (it may report a lost write).
    int close() { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }

  private:
    int fd_ = -1;
};

// "No such file or directory": the reason of an error number, safe on any thread.
std::string errno_text(int code);
// "No such file or directory (os error 2)": the reason and the number, as failure texts show it.
std::string os_error(int code);

// Writes all of `text`, resuming after interruptions; false when the descriptor refuses.
bool write_all(int fd, std::string_view text);
// Standard error, best effort: when it refuses there is nobody left to tell.
void write_stderr(std::string_view text);

// Syslog priorities the journal files a line under when it starts with "<N>".
inline constexpr int k_priority_crit = 2;
inline constexpr int k_priority_err = 3;
inline constexpr int k_priority_warning = 4;

// Whether `fd` is the stream that `journal_stream` (systemd's JOURNAL_STREAM,
// "<device>:<inode>") names; false when it is null, malformed or names another file.
bool is_journal_stream(int fd, const char* journal_stream);
// Whether standard output / standard error go to the journal, asked once per process.
bool stdout_is_journal();
bool stderr_is_journal();
// `text` with every line, empty ones too, begun by "<priority>", so that a report of several
// lines is filed whole under one priority.
std::string with_priority(std::string_view text, int priority);

inline constexpr std::size_t k_no_cap = std::numeric_limits<std::size_t>::max() - 1;

// Reads `fd` to its end, or to one byte past `cap`, into `out`, reusing its storage: a size
// above `cap` tells a longer source. An error is the OS error's text.
Result<void> read_to_end(int fd, std::string& out, std::size_t cap = k_no_cap);
// The whole file at `path` (opened read-only, close-on-exec). An error is the OS error's text,
// or "larger than N bytes".
Result<std::string> read_file(const std::string& path, std::size_t cap = k_no_cap);

// A regular file opened for reading, and its size when opened.
struct RegularFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};
// Only a regular file: the path is looked at before it is opened, so that no device is ever
// opened, and the descriptor after, for what was actually opened; O_NONBLOCK keeps a FIFO put
// there in between from blocking. Errors name the path.
Result<RegularFile> open_regular(const std::string& path);
// The whole regular file at `path` when it holds at most `cap` bytes; errors name the path.
Result<std::string> read_regular_file(const std::string& path, std::size_t cap);

}  // namespace base
