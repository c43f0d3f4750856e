/*
 * Turns error numbers into failure texts, tells whether standard output or standard error is the
 * journal's stream, prefixes lines with a syslog priority, and does whole writes and capped reads
 * on descriptors. read_to_end is the one reading loop. read_file and read_regular_file both call
 * it with a cap, then test whether the result went past that cap. open_regular checks the path
 * before opening and the descriptor after. read_regular_file uses the size it records to refuse a
 * large file before reading a byte.
 */
#include "io.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace base {

std::string errno_text(int code) {
    return std::generic_category().message(code);
}

std::string os_error(int code) {
    return fmt::format("{} (os error {})", errno_text(code), code);
}

bool is_journal_stream(int fd, const char* journal_stream) {
    if (journal_stream == nullptr) return false;
    const std::string_view text(journal_stream);
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    // Only a nonempty run of decimal digits that fills the whole part is accepted: "12:" or
    // "12:3x" gives false.
    const auto parse = [](std::string_view part, std::uint64_t& out) {
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
        return ec == std::errc() && end == part.data() + part.size() && !part.empty();
    };
    if (!parse(text.substr(0, colon), dev) || !parse(text.substr(colon + 1), ino)) return false;
    // A redirection (`qv-visor > file` in a unit's shell, a pipe to a logger) leaves the
    // variable behind for a descriptor that is no longer the journal's.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return static_cast<std::uint64_t>(st.st_dev) == dev &&
           static_cast<std::uint64_t>(st.st_ino) == ino;
}

bool stdout_is_journal() {
    // A function-local static: the environment and fstat are asked on the first call only, so a
    // later redirection of the descriptor is not seen.
    static const bool is = is_journal_stream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"));
    return is;
}

bool stderr_is_journal() {
    static const bool is = is_journal_stream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
    return is;
}

std::string with_priority(std::string_view text, int priority) {
    const std::string prefix = fmt::format("<{}>", priority);
    std::string out;
    out.reserve(text.size() + prefix.size() * 4);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // The newline stays with its line, so "a\n\nb" at priority 3 becomes "<3>a\n<3>\n<3>b". A
        // trailing newline adds no prefixed empty line, because the loop ends when nothing is
        // left.
        const std::size_t len = end == std::string_view::npos ? text.size() : end + 1;
        out += prefix;
        out += text.substr(0, len);
        text.remove_prefix(len);
    }
    return out;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a refusal too, so the loop cannot spin without progress.
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void write_stderr(std::string_view text) {
    (void)write_all(STDERR_FILENO, text);
}

Result<void> read_to_end(int fd, std::string& out, std::size_t cap) {
    // Reads straight into the string's own storage; one byte past the cap tells a source of
    // exactly `cap` bytes from a longer one.
    const std::size_t limit = cap + 1;
    // The buffer starts at the string's capacity, but at least 4096 bytes and never more than cap
    // + 1.
    out.resize(std::min(std::max<std::size_t>(out.capacity(), 4096), limit));
    std::size_t len = 0;
    for (;;) {
        if (len == out.size()) {
            if (len == limit) break;
            // Doubling with cap 10000: sizes go 4096, 8192, 10001. Once len reaches 10001 the loop
            // stops without reading again.
            out.resize(std::min(out.size() * 2, limit));
        }
        const ssize_t n = ::read(fd, out.data() + len, out.size() - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            // No partial content is left in `out` for a caller that ignores the error.
            out.clear();
            return err(os_error(code));
        }
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
    }
    // Trims the unused buffer. The size may be cap + 1, which every caller here tests for.
    out.resize(len);
    return {};
}

Result<std::string> read_file(const std::string& path, std::size_t cap) {
    int raw = -1;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    const UniqueFd fd(raw);
    if (!fd.valid()) return err(os_error(errno));
    std::string out;
    if (auto r = read_to_end(fd.get(), out, cap); !r) return std::unexpected(r.error());
    if (out.size() > cap) return err(fmt::format("larger than {} bytes", cap));
    return out;
}

Result<RegularFile> open_regular(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return err(fmt::format("cannot open {}: {}", path, os_error(errno)));
    if (!S_ISREG(st.st_mode)) return err(fmt::format("{} is not a regular file", path));
    int raw = -1;
    do {
        // O_NOCTTY keeps a terminal from becoming the process's controlling terminal.
        raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (raw < 0 && errno == EINTR);
    UniqueFd fd(raw);
    if (!fd.valid()) return err(fmt::format("cannot open {}: {}", path, os_error(errno)));
    if (::fstat(fd.get(), &st) != 0)
        return err(fmt::format("cannot stat {}: {}", path, os_error(errno)));
    // Checked again on the descriptor, since the path may have been replaced between the stat and
    // the open.
    if (!S_ISREG(st.st_mode)) return err(fmt::format("{} is not a regular file", path));
    return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

Result<std::string> read_regular_file(const std::string& path, std::size_t cap) {
    auto file = open_regular(path);
    if (!file) return std::unexpected(file.error());
    // The size seen when opened refuses a large file without reading it; the read's own cap
    // holds when the file grows in between.
    if (file->size > cap) return err(fmt::format("{} is larger than {} bytes", path, cap));
    std::string out;
    if (auto r = read_to_end(file->fd.get(), out, cap); !r)
        return err(fmt::format("cannot read {}: {}", path, r.error().msg));
    if (out.size() > cap) return err(fmt::format("{} is larger than {} bytes", path, cap));
    return out;
}

}  // namespace base
