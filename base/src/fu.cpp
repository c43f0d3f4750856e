#include "fu.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "log/handle.hpp"

namespace base::fu {

namespace {

// File metadata in the form a failure text shows.
struct MetadataDiag {
    struct stat st;
    std::string diag() const {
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
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return false;
    if (::stat(p.c_str(), &st) != 0) {
        log::upkeep();
        return false;
    }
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

Parts split(std::string_view path) {
    Parts parts;
    parts.absolute = path.starts_with('/');
    std::size_t i = 0;
    bool first = true;
    while (i <= path.size()) {
        const std::size_t j = std::min(path.find('/', i), path.size());
        const std::string_view c = path.substr(i, j - i);
        if (c == "." && first && !parts.absolute) parts.leading_dot = true;
        if (!c.empty() && c != ".") parts.comps.push_back(c);
        if (!c.empty()) first = false;
        i = j + 1;
    }
    return parts;
}

Result<void> create_dirs(const std::string& dirname) {
    std::error_code ec;
    std::filesystem::create_directories(dirname, ec);
    if (ec) return err(fmt::format("create_dir_all {}: {}", dirname, ec.message()));
    return {};
}

}  // namespace

bool fod_exists(std::string_view path) {
    struct stat st{};
    return ::stat(std::string(path).c_str(), &st) == 0;
}

bool file_exists(std::string_view path) { return file_or_dir_exists_inner(path, false); }
bool dir_exists(std::string_view path) { return file_or_dir_exists_inner(path, true); }

std::string basename(std::string_view path) {
    const Parts parts = split(path);
    if (parts.comps.empty() || parts.comps.back() == "..") fatal_plain("basename.file_name");
    return std::string(parts.comps.back());
}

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
    if (dir.empty()) return;
    const std::string dirname(dir);
    if (!dir_exists(dirname)) expect_r(create_dirs(dirname), dirname);
}

void ensure_parent_dirs(std::string_view path) { ensure_dirs(dirname(path)); }

}  // namespace base::fu
