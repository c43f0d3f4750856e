#include "log/rolling_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "failure.hpp"
#include "fu.hpp"
#include "unique_fd.hpp"

namespace base::log {

namespace {

Result<int> open_append(const std::string& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return err(fmt::format("open {}: {}", path, std::strerror(errno)));
    return fd;
}

// Logging must not stop the process once it runs: a failed roll-over is told on standard error
// and the current file keeps growing.
void report(std::string_view what, const std::string& path, std::string_view why) {
    const std::string line = fmt::format("log roll-over of {:?} failed: {}: {}\n", path, what, why);
    (void)write_all(STDERR_FILENO, line);
}

}  // namespace

RollingFile::RollingFile(std::string path, std::uint64_t limit_bytes,
                         std::uint32_t n_overflow_files)
    : path_(std::move(path)), limit_bytes_(limit_bytes), n_overflow_files_(n_overflow_files) {
    const std::string& fln = path_;
    fu::ensure_parent_dirs(fln);
    fd_ = expect_r(open_append(fln), fln);
}

RollingFile::~RollingFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string RollingFile::archive_name(std::string_view path, std::uint32_t index) {
    return fmt::format("{}_overflow{}", path, index);
}

void RollingFile::write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
    (void)write_all(fd_, bytes);
    // The size on disk, not a count of our own writes: earlier configurations of the same day
    // may have appended to this file too.
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > limit_bytes_) roll();
}

void RollingFile::roll() {
    ::close(fd_);
    fd_ = -1;
    if (n_overflow_files_ == 0) {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
            report("unlink", path_, std::strerror(errno));
    } else {
        // Shift every archive one place older; the rename onto the last slot drops the oldest.
        for (std::uint32_t i = n_overflow_files_ - 1; i > 0; --i) {
            const std::string from = archive_name(path_, i - 1);
            if (::rename(from.c_str(), archive_name(path_, i).c_str()) != 0 && errno != ENOENT)
                report("rename", from, std::strerror(errno));
        }
        if (::rename(path_.c_str(), archive_name(path_, 0).c_str()) != 0)
            report("rename", path_, std::strerror(errno));
    }
    auto fd = open_append(path_);
    if (!fd) {
        report("reopen", path_, fd.error().msg);
        return;
    }
    fd_ = *fd;
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    file_->write(std::string_view(buf.data(), buf.size()));
}

}  // namespace base::log
