#include "log/rolling_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "failure.hpp"
#include "fu.hpp"
#include "io.hpp"
#include "log/handle.hpp"

namespace base::log {

namespace {

Result<UniqueFd> open_append(const std::string& path) {
    UniqueFd fd;
    do {
        fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    } while (!fd.valid() && errno == EINTR);
    if (!fd.valid()) return err(errno_text(errno));
    return fd;
}

// Logging must not stop the process once it runs: a failed roll-over is told on standard error,
// once for each kind of failure (a full disk would otherwise say so on every record), and the
// current file keeps growing.
void report(std::string_view what, const std::string& path, std::string_view why) {
    report_once(fmt::format("log roll-over: {}: {}", what, why),
                fmt::format("log roll-over of {:?} failed: {}: {}", path, what, why));
}

}  // namespace

RollingFile::RollingFile(std::string path, std::uint64_t limit_bytes,
                         std::uint32_t n_overflow_files, bool stop_on_refusal)
    : path_(std::move(path)), limit_bytes_(limit_bytes), n_overflow_files_(n_overflow_files) {
    const std::string& fln = path_;
    if (stop_on_refusal) {
        fu::ensure_parent_dirs(fln);
        fd_ = expect_r(open_append(fln), fln);
        return;
    }
    // The reasons carry no path, so that one cause is told once whatever the day's file names.
    std::error_code ec;
    const std::string dir = fu::dirname(fln);
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    if (ec) {
        report("open", fln, ec.message());
        return;
    }
    auto fd = open_append(fln);
    if (!fd) {
        report("open", fln, fd.error().msg);
        return;
    }
    fd_ = std::move(*fd);
}

std::string RollingFile::archive_name(std::string_view path, std::uint32_t index) {
    return fmt::format("{}_overflow{}", path, index);
}

void RollingFile::write(std::string_view bytes) {
    std::vector<RollFailure> failures;
    {
        std::lock_guard lock(mu_);
        if (!fd_.valid()) return;
        (void)write_all(fd_.get(), bytes);
        // The size on disk, not a count of our own writes: earlier configurations of the same
        // day may have appended to this file too.
        struct stat st {};
        if (::fstat(fd_.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > limit_bytes_)
            failures = roll();
    }
    // The file's lock is a leaf: the report takes a lock of its own.
    for (const RollFailure& f : failures) report(f.what, f.path, f.why);
}

std::vector<RollingFile::RollFailure> RollingFile::roll() {
    std::vector<RollFailure> failures;
    if (n_overflow_files_ == 0) {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
            failures.push_back({"unlink", path_, errno_text(errno)});
            return failures;
        }
    } else {
        // Shift every archive one place older; the rename onto the last slot drops the oldest.
        for (std::uint32_t i = n_overflow_files_ - 1; i > 0; --i) {
            const std::string from = archive_name(path_, i - 1);
            if (::rename(from.c_str(), archive_name(path_, i).c_str()) != 0 && errno != ENOENT)
                failures.push_back({"rename", from, errno_text(errno)});
        }
        if (::rename(path_.c_str(), archive_name(path_, 0).c_str()) != 0) {
            // The file could not be moved aside: it stays open and keeps growing.
            failures.push_back({"rename", path_, errno_text(errno)});
            return failures;
        }
    }
    fd_.reset();
    auto fd = open_append(path_);
    if (!fd) {
        failures.push_back({"reopen", path_, fd.error().msg});
        return failures;
    }
    fd_ = std::move(*fd);
    return failures;
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    file_->write(std::string_view(buf.data(), buf.size()));
}

}  // namespace base::log
