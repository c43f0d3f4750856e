/*
 * Keeps one process per install through an exclusive flock. try_take opens or creates the lock
 * file, tries the lock without waiting, and either returns the owning FileLock or reports who
 * holds it. The holder comes from /proc/locks when possible, otherwise from the pid text the
 * holder wrote. take_inherited and keep_across_exec let the locked descriptor survive this process
 * re-executing itself: the descriptor is kept across exec first, then checked and made
 * close-on-exec again in the new image.
 */
#include "file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "diag.hpp"

namespace base {

namespace {

// The pid the file itself records, as its holder wrote it after taking the lock.
std::optional<pid_t> recorded_pid(int fd) {
    char buf[32];
    // Reads from offset 0 whatever the file position, and at most 31 bytes, leaving room within
    // the buffer.
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return std::nullopt;
    std::string_view text(buf, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    const auto pid = parse_decimal<pid_t>(text);
    // A zero or negative number is not a pid.
    if (!pid || *pid <= 0) return std::nullopt;
    return *pid;
}

}  // namespace

std::optional<pid_t> flock_holder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    // "1: FLOCK  ADVISORY  WRITE 1234 00:2a:5678 0 EOF"; a waiting request is "1: -> FLOCK ...".
    const std::string file =
        fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
    // Reads at most 4 << 20 bytes, which is 4 MiB.
    const auto locks = read_file("/proc/locks", 4 << 20);
    if (!locks) return std::nullopt;
    std::string_view rest(*locks);
    while (!rest.empty()) {
        // A last line without a newline still counts, because end then equals the remaining size.
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        // Only FLOCK lines count, because POSIX locks are not what try_take holds. Lines with "->"
        // are waiting requests, not holders.
        if (line.find(" FLOCK ") == std::string_view::npos ||
            line.find("->") != std::string_view::npos)
            continue;
        // The surrounding spaces stop inode 5678 from matching 56789.
        const std::size_t at = line.find(" " + file + " ");
        if (at == std::string_view::npos) continue;
        // The pid is the word before the file's identity.
        const std::string_view before = line.substr(0, at);
        const std::size_t space = before.rfind(' ');
        // If there is no space, npos + 1 wraps to 0 and the whole prefix is parsed. For "1: FLOCK
        // ADVISORY  WRITE 1234" the word is "1234".
        const auto pid = parse_decimal<pid_t>(before.substr(space + 1));
        if (pid && *pid > 0) return *pid;
    }
    return std::nullopt;
}

Result<std::variant<FileLock, FileLock::Held>> FileLock::try_take(const std::string& path) {
    UniqueFd fd;
    // Retries an open interrupted by a signal. Any other failure is reported below.
    do {
        fd.reset(
            ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    } while (!fd.valid() && errno == EINTR);
    if (!fd.valid()) {
        const int error = errno;
        // O_NOFOLLOW makes the open fail with ELOOP when the last path component is a symbolic
        // link.
        if (error == ELOOP) return err(fmt::format("{:?} is a symbolic link", path));
        if (error == EISDIR) return err(fmt::format("{:?} is not a regular file", path));
        return err(fmt::format("{:?}: {}", path, os_error(error)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(fmt::format("{:?}: {}", path, os_error(errno)));
    if (!S_ISREG(st.st_mode)) return err(fmt::format("{:?} is not a regular file", path));
    int rc = 0;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK) return err(fmt::format("flock {:?}: {}", path, os_error(error)));
        // Asks the kernel first and falls back to the file's text. Held carries no pid when
        // neither source gives one.
        std::optional<pid_t> holder = flock_holder(fd.get());
        if (!holder) holder = recorded_pid(fd.get());
        return Held{holder};
    }
    // Only the holder writes, and only after taking the lock: the text is always its own pid.
    // It only informs; the lock is the proof, so a full disk that refuses the text changes
    // nothing.
    const std::string text = fmt::format("{}\n", ::getpid());
    // Truncates first so that a shorter pid cannot leave digits of a longer one behind. Writing
    // "99\n" over "12345\n" would otherwise leave "99\n45\n", which no longer parses as a pid.
    if (::ftruncate(fd.get(), 0) == 0) {
        // A cast to void does not quiet glibc's warn_unused_result under _FORTIFY_SOURCE.
        [[maybe_unused]] const ssize_t written = ::pwrite(fd.get(), text.data(), text.size(), 0);
    }
    return FileLock(std::move(fd));
}

bool FileLock::same_file(int fd, const std::string& path) {
    struct stat held {};
    struct stat named {};
    // lstat makes a symbolic link at `path` never count as the same file.
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return S_ISREG(held.st_mode) && S_ISREG(named.st_mode) && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

Result<FileLock> FileLock::take_inherited(int fd, const std::string& path) {
    if (!same_file(fd, path))
        return err(fmt::format("descriptor {} is not open on {:?}", fd, path));
    int rc = 0;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return err(fmt::format("descriptor {} does not hold the lock: {}", fd, os_error(errno)));
    // From here the FileLock owns the descriptor and closes it when destroyed.
    FileLock lock{UniqueFd(fd)};
    if (auto kept = lock.keep_across_exec(false); !kept) {
        (void)lock.fd_.release();
        return std::unexpected(kept.error());
    }
    return lock;
}

Result<void> FileLock::keep_across_exec(bool keep) const {
    // Reads the current descriptor flags so that only FD_CLOEXEC changes.
    const int flags = ::fcntl(fd_.get(), F_GETFD);
    if (flags < 0 ||
        ::fcntl(fd_.get(), F_SETFD, keep ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC) != 0)
        return err(fmt::format("fcntl on the lock: {}", os_error(errno)));
    return {};
}

}  // namespace base
