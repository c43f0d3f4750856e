/*
 * Answers questions about paths: whether something is there and of which kind, and what the last
 * component and the parent are. It splits paths lexically into components without touching the
 * disk. It also creates directory chains and makes fresh names from the current time and a random
 * number held per thread.
 */
#include "paths.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>

#include "io.hpp"
#include "time.hpp"
#include "upkeep.hpp"

namespace base::fu {

namespace {

// File metadata in the form a failure text shows.
struct MetadataDiag {
    struct stat st;
    std::string diag() const {
        // The kind comes from the type bits of the mode, and the permissions are printed in octal:
        // mode 0100644 shows as File with 0o644.
        const char* kind = S_ISREG(st.st_mode)    ? "File"
                           : S_ISDIR(st.st_mode)  ? "Dir"
                           : S_ISLNK(st.st_mode)  ? "Symlink"
                           : S_ISFIFO(st.st_mode) ? "Fifo"
                           : S_ISSOCK(st.st_mode) ? "Socket"
                           : S_ISCHR(st.st_mode)  ? "CharDevice"
                           : S_ISBLK(st.st_mode)  ? "BlockDevice"
                                                  : "Unknown";
        return fmt::format("Metadata {{ file_type: {}, permissions: 0o{:o}, len: {} }}", kind,
                           st.st_mode & 07777, st.st_size);
    }
};

bool file_or_dir_exists_inner(std::string_view path, bool want_dir) {
    const std::string p(path);
    struct stat st {};
    // ::stat follows symbolic links, so a link to a regular file answers yes for a file.
    if (::stat(p.c_str(), &st) != 0) return false;
    // Read a second time on purpose: a path that vanished in between (a file being moved into
    // place or pruned by another step) answers no, after the log's upkeep, instead of being
    // judged on a stale first look. The second read is the one that decides.
    if (::stat(p.c_str(), &st) != 0) {
        upkeep();
        return false;
    }
    // Anything that exists but is of the other kind reaches throw_msg, with its metadata in the
    // failure text.
    if (want_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) return true;
    const std::string desc = want_dir ? "fu::dir_exists" : "fu::file_exists";
    const std::string& fodname = p;
    const MetadataDiag metadata{st};
    throw_msg("fu::file_or_dir_exists_inner metadata exists but is not a file/dir", desc, fodname,
              metadata);
}

// The path's normal components, as a platform path reader sees them.
struct Parts {
    bool absolute = false;
    bool leading_dot = false;
    std::vector<std::string_view> comps;
};

// Empty components (from "//" or a trailing "/") and "." are dropped, while ".." is kept:
// "./a//b/." gives leading_dot and the components a, b, and "/a/.." gives absolute with a, "..".
Parts split(std::string_view path) {
    Parts parts;
    parts.absolute = path.starts_with('/');
    std::size_t i = 0;
    bool first = true;
    // The loop runs to i == size so that the text after the last slash is taken; j is clamped
    // because find returns npos when no slash is left.
    while (i <= path.size()) {
        const std::size_t j = std::min(path.find('/', i), path.size());
        const std::string_view c = path.substr(i, j - i);
        // Only a "." that is the first non-empty component counts, so "a/./b" has no leading dot.
        if (c == "." && first && !parts.absolute) parts.leading_dot = true;
        if (!c.empty() && c != ".") parts.comps.push_back(c);
        if (!c.empty()) first = false;
        i = j + 1;
    }
    return parts;
}

}  // namespace

// Unlike file_exists and dir_exists, any kind of thing counts, and nothing is ever a fatal stop.
bool fod_exists(std::string_view path) {
    struct stat st {};
    return ::stat(std::string(path).c_str(), &st) == 0;
}

bool file_exists(std::string_view path) {
    return file_or_dir_exists_inner(path, false);
}
bool dir_exists(std::string_view path) {
    return file_or_dir_exists_inner(path, true);
}

std::optional<std::string_view> file_name(std::string_view path) {
    const Parts parts = split(path);
    // "a/b/" gives "b", while "a/.." gives nothing, since ".." is kept as a component.
    if (parts.comps.empty() || parts.comps.back() == "..") return std::nullopt;
    return parts.comps.back();
}

std::string basename(std::string_view path) {
    const auto name = file_name(path);
    if (!name) fatal_plain("basename.file_name");
    return std::string(*name);
}

Result<void> create_dirs(const std::string& dirname) {
    std::error_code ec;
    std::filesystem::create_directories(dirname, ec);
    if (ec) return err(fmt::format("create_dir_all {}: {}", dirname, ec.message()));
    return {};
}

// "/a/b" gives "/a", "/a" gives "/", "./a/b" gives "./a", and "a" gives "", while "/" and "" are
// fatal stops.
std::string dirname(std::string_view path) {
    Parts parts = split(path);
    if (parts.comps.empty()) {
        // "." alone has the empty parent; the root and the empty path have none.
        if (parts.leading_dot) return "";
        fatal_plain("could not get parent dirname");
    }
    parts.comps.pop_back();
    std::string out = parts.absolute ? "/" : parts.leading_dot ? "." : "";
    for (std::size_t i = 0; i < parts.comps.size(); ++i) {
        if (i != 0 || (parts.leading_dot && !parts.absolute)) out += "/";
        out += parts.comps[i];
    }
    return out;
}

void ensure_dirs(std::string_view dir) {
    // An empty name, such as the parent of a bare "a", means the current directory, so nothing is
    // created.
    if (dir.empty()) return;
    const std::string dirname(dir);
    if (!dir_exists(dirname)) expect_r(create_dirs(dirname), dirname);
}

void ensure_parent_dirs(std::string_view path) {
    ensure_dirs(dirname(path));
}

std::string unique_name() {
    // Seeded from the kernel once per thread: two threads never share a sequence.
    thread_local std::mt19937 gen = [] {
        std::uint32_t seed[8];
        std::size_t got = 0;
        auto* bytes = reinterpret_cast<unsigned char*>(seed);
        // getrandom may return fewer bytes than asked for, so the loop fills all 32 bytes; a call
        // cut short by a signal is tried again.
        while (got < sizeof seed) {
            const ssize_t n = ::getrandom(bytes + got, sizeof seed - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fatal_plain(fmt::format("getrandom failed: {}", os_error(errno)));
            got += static_cast<std::size_t>(n);
        }
        // seed_seq mixes all eight words into the generator's state, rather than seeding it from
        // one number.
        std::seed_seq seq(std::begin(seed), std::end(seed));
        return std::mt19937(seq);
    }();
    const std::uint32_t r = static_cast<std::uint32_t>(gen());
    std::string name = fmt::format("{}_{}", Time::now().text(), r);
    // Any space in the time text becomes '_', so the name has no spaces.
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

std::optional<std::string> utf8_error(std::string_view text) {
    const auto bad = invalid_utf8_at(text);
    if (!bad) return std::nullopt;
    // invalid_utf8_at gives the offset of the first bad byte, which the text names.
    return fmt::format("stream did not contain valid UTF-8 (invalid byte at {})", *bad);
}

}  // namespace base::fu
