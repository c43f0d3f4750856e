/*
 * Finds the home directory, the working directory under it and the code directory below that once,
 * on the first call of any accessor, and keeps them for the life of the process. Any failure along
 * the way ends the process. The executable's path is also resolved only once, and an error is kept
 * in its place.
 */
#include "dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "paths.hpp"

namespace base {

namespace {
struct Dirs {
    std::string home, pelt, code;
};

// The home directory of the user database entry of this process's user; empty when none.
std::string home_of_user() {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // The buffer doubles on ERANGE until it reaches 1 MiB. Past that, or on any other error, found
    // stays null and the caller gets an empty string.
    while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE &&
           buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (found == nullptr || pw.pw_dir == nullptr) return {};
    return pw.pw_dir;
}

std::string find_home() {
    std::string home;
    if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') {
        home = env;
    } else if (const auto entry = home_of_user(); !entry.empty()) {
        home = entry;
    } else {
        fatal_plain("could not find the home directory (HOME unset and no user database entry)");
    }
    // Every path of the visor is text built on this one.
    if (!valid_utf8(home)) fatal_plain("the home directory is not valid UTF-8 text");
    return home;
}

const Dirs& dirs() {
    static const Dirs d = [] {
        Dirs out;
        out.home = find_home();
        const std::string pelt = out.home + "/pelt";
        // ~/pelt counts only when it is a directory. A file of that name leads to ~/qv instead,
        // which is created when nothing exists there.
        if (fu::fod_exists(pelt) && fu::dir_exists(pelt)) {
            out.pelt = pelt;
        } else {
            out.pelt = out.home + "/qv";
            if (!fu::fod_exists(out.pelt)) fu::ensure_dirs(out.pelt);
        }
        // Reached when ~/qv already exists but is not a directory.
        if (!fu::dir_exists(out.pelt)) fatal_plain("assertion failed: fu::dir_exists(&pelt_dir)");
        out.code = out.pelt + "/code";
        return out;
    }();
    return d;
}
}  // namespace

const std::string& home_dir() {
    return dirs().home;
}
const std::string& pelt_dir() {
    return dirs().pelt;
}
const std::string& code_dir() {
    return dirs().code;
}

const Result<std::string>& exe_path() {
    // A failed read is kept as well, so it is never retried.
    static const Result<std::string> path = []() -> Result<std::string> {
        std::error_code ec;
        auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return err(ec.message());
        return target.string();
    }();
    return path;
}

}  // namespace base
