#include "prune.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "dirs.hpp"
#include "failure.hpp"
#include "log/handle.hpp"

namespace base {

namespace {

namespace fs = std::filesystem;

void report(std::string_view what, const fs::path& path, const std::error_code& ec) {
    log::report_once(
        fmt::format("prune: {}: {}", what, ec.message()),
        fmt::format("{} @@ could not {} {}: {}", short_cmd(), what, path.string(), ec.message()));
}

// The date a directory name stands for, when it is exactly eight digits of a real date.
std::optional<std::chrono::year_month_day> name_date(const std::string& name) {
    if (name.size() != 8 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int year = std::stoi(name.substr(0, 4));
    const unsigned month = static_cast<unsigned>(std::stoi(name.substr(4, 2)));
    const unsigned day = static_cast<unsigned>(std::stoi(name.substr(6, 2)));
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                           std::chrono::day(day)};
    if (!date.ok()) return std::nullopt;
    return date;
}

// Whether `path` lies in the directory `dir`: by name, or by identity when one of its parents is
// that same directory under another name (a link in the way, a doubled slash).
bool holds(const fs::path& dir, const std::string& path) {
    const fs::path inside = fs::path(path).lexically_normal();
    const fs::path base = dir.lexically_normal();
    const auto [d, p] = std::mismatch(base.begin(), base.end(), inside.begin(), inside.end());
    if (d == base.end() && p != inside.end()) return true;
    struct stat want {};
    if (::stat(dir.c_str(), &want) != 0) return false;
    for (fs::path up = inside.parent_path(); !up.empty() && up != up.root_path();
         up = up.parent_path()) {
        struct stat st {};
        if (::stat(up.c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino)
            return true;
    }
    return false;
}

std::mutex in_use_mutex;
std::vector<std::string> in_use_paths;

}  // namespace

void set_files_in_use(std::vector<std::string> paths) {
    const std::lock_guard lock(in_use_mutex);
    in_use_paths = std::move(paths);
}

std::size_t prune_shell_outputs(const std::string& dir, std::chrono::system_clock::time_point now,
                                ShellOutputLimits limits) {
    struct Entry {
        fs::path path;
        fs::file_time_type mtime;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory) report("list", dir, ec);
        return 0;
    }
    for (const fs::directory_entry& entry : it) {
        std::error_code e;
        if (!entry.is_regular_file(e)) continue;
        const auto mtime = entry.last_write_time(e);
        if (e) continue;
        entries.push_back({entry.path(), mtime});
    }
    // Newest first; what lies beyond the window or the age limit goes.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
    const auto oldest_kept =
        fs::file_time_type::clock::from_sys(now) -
        std::chrono::duration_cast<fs::file_time_type::duration>(limits.max_age);
    std::size_t removed = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i < limits.keep_newest && entries[i].mtime >= oldest_kept) continue;
        std::error_code e;
        if (fs::remove(entries[i].path, e)) {
            ++removed;
        } else if (e) {
            report("remove", entries[i].path, e);
        }
    }
    return removed;
}

std::size_t prune_stderr_dirs(const std::string& dir, std::chrono::year_month_day today,
                              const std::vector<std::string>& in_use) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory) report("list", dir, ec);
        return 0;
    }
    std::vector<fs::path> passed;
    for (const fs::directory_entry& entry : it) {
        std::error_code e;
        if (!entry.is_directory(e) || entry.is_symlink(e)) continue;
        const auto date = name_date(entry.path().filename().string());
        if (!date || *date >= today) continue;
        // The name only says when the directory was meant to go; a stream still written to
        // outlives it, or the node's standard error would be lost after three weeks of uptime.
        if (std::any_of(in_use.begin(), in_use.end(),
                        [&](const std::string& p) { return holds(entry.path(), p); }))
            continue;
        passed.push_back(entry.path());
    }
    std::size_t removed = 0;
    for (const fs::path& path : passed) {
        std::error_code e;
        fs::remove_all(path, e);
        if (e) {
            report("remove", path, e);
        } else {
            ++removed;
        }
    }
    return removed;
}

void prune_files() {
    // The two places are named here, in base, because where these files lie is part of the
    // host's layout that operators and the node rely on, not a choice of the visor's code.
    const auto now = std::chrono::system_clock::now();
    const std::string& pelt = pelt_dir();
    (void)prune_shell_outputs(pelt + "/tmp/shell_rs_out", now);
    const std::vector<std::string> in_use = [] {
        const std::lock_guard lock(in_use_mutex);
        return in_use_paths;
    }();
    (void)prune_stderr_dirs(pelt + "/data/visor_child_stderr",
                            std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(now)},
                            in_use);
}

}  // namespace base
