#include "line_count.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "c.hpp"
#include "fu.hpp"
#include "io.hpp"
#include "shell.hpp"
#include "upkeep.hpp"

namespace base::fu {

Result<std::uint64_t> file_n_lines(std::string_view path) {
    const std::string fln(path);
    if (fln.ends_with(".lz4")) {
        const BuildMode& mode = build_mode();
        if ((mode.mode == 1 || mode.mode == 2) && mode.not_scratch) {
            upkeep();
        } else {
            throw_msg("calling file_n_lines on a zipped file", fln);
        }
    }
    auto out = Shell::from_args({"wc", "-l", "--", fln}).output();
    if (!out) return std::unexpected(std::move(out.error()));
    return wc_count(*out, fln);
}

Result<std::uint64_t> AppendedLines::update() {
    // Only a regular file, opened without blocking: the path is the node's, not the visor's.
    auto file = open_regular(path_);
    if (!file) return std::unexpected(std::move(file.error()));
    struct stat st {};
    if (::fstat(file->fd.get(), &st) != 0) return err(os_error(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (st.st_dev != dev_ || st.st_ino != ino_ || size < offset_) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        offset_ = 0;
        lines_ = 0;
    }
    std::array<char, std::size_t{64} * 1024> buf{};
    // Up to the size seen now, within the budget: the rest is the next call's.
    const std::uint64_t end = offset_ + std::min(size - offset_, budget_);
    while (offset_ < end) {
        const std::size_t want = std::min<std::uint64_t>(buf.size(), end - offset_);
        const ssize_t n = ::pread(file->fd.get(), buf.data(), want, static_cast<off_t>(offset_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(os_error(errno));
        if (n == 0) break;
        // memchr skips long runs without a line end (a stream padded with zeros) at the
        // library's speed.
        const char* at = buf.data();
        const char* const stop = buf.data() + n;
        while (const void* found = std::memchr(at, '\n', static_cast<std::size_t>(stop - at))) {
            ++lines_;
            at = static_cast<const char*>(found) + 1;
        }
        offset_ += static_cast<std::uint64_t>(n);
    }
    return lines_;
}

}  // namespace base::fu
