// A stand-in for the node program: answers --version, records how it was started, and writes
// the node state file every second. A mode file beside the executable makes it misbehave on
// purpose (see `Modes`).

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Words of "qv-node.mode", read once at start.
struct Modes {
    bool version_fail = false;          // --version exits 1
    std::optional<double> crash_after;  // exit 1 after that many seconds
    bool stuck = false;                 // one state write with a consensus time of 2000
    bool config_error = false;          // report a configuration error, exit 1 after 1 s
                                        // (or at crash_after when given)
    bool no_state = false;              // never write the state file
    bool fork_helper = false;           // fork a helper (no exec) that sleeps for ever; its pid
                                        // goes to "qv-node.helpers"
    std::int64_t consensus_offset = 0;  // consensus time this many seconds off the clock (a
                                        // node catching up, or one ahead); with stuck, the one
                                        // write is that time instead of 2000
};

[[noreturn]] void die(std::string_view what) {
    std::fprintf(stderr, "qv-node: %.*s\n", static_cast<int>(what.size()), what.data());
    std::exit(2);
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die(fmt::format("write failed: {}", std::strerror(errno)));
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

fs::path exe_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) die("cannot read /proc/self/exe");
    return exe.parent_path();
}

Modes read_modes(const fs::path& file) {
    Modes modes;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return modes;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        if (word == "version_fail") {
            modes.version_fail = true;
        } else if (word == "stuck") {
            modes.stuck = true;
        } else if (word == "config_error") {
            modes.config_error = true;
        } else if (word == "no_state") {
            modes.no_state = true;
        } else if (word == "fork_helper") {
            modes.fork_helper = true;
        } else if (word.starts_with("consensus_offset=")) {
            const std::string value = word.substr(std::string_view("consensus_offset=").size());
            char* end = nullptr;
            modes.consensus_offset = std::strtoll(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0') die("bad consensus_offset: " + value);
        } else if (word.starts_with("crash_after=")) {
            const std::string value = word.substr(std::string_view("crash_after=").size());
            char* end = nullptr;
            const double secs = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !(secs >= 0)) die("bad crash_after: " + value);
            modes.crash_after = secs;
        } else {
            die("unknown mode word: " + word);
        }
    }
    return modes;
}

fs::path pelt_dir() {
    const char* env = std::getenv("HOME");
    std::string home = env != nullptr ? env : "";
    if (home.empty()) {
        const passwd* pw = ::getpwuid(::getuid());
        if (pw == nullptr || pw->pw_dir == nullptr) die("no home directory");
        home = pw->pw_dir;
    }
    std::error_code ec;
    if (fs::is_directory(fs::path(home) / "pelt", ec)) return fs::path(home) / "pelt";
    return fs::path(home) / "qv";
}

// "2025-01-09T06:31:56.123456789": UTC, nine digits of fraction, no zone.
std::string iso_now(std::int64_t offset_secs = 0) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += static_cast<time_t>(offset_secs);
    tm parts{};
    ::gmtime_r(&ts.tv_sec, &parts);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &parts);
    return fmt::format("{}.{:09}", date, ts.tv_nsec);
}

void append_args_log(const fs::path& file, int argc, char** argv) {
    nlohmann::ordered_json record;
    record["pid"] = ::getpid();
    record["args"] = nlohmann::ordered_json::array();
    for (int i = 1; i < argc; ++i) record["args"].push_back(argv[i]);
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) die(fmt::format("cannot open {}: {}", file.string(), std::strerror(errno)));
    // One write per line keeps lines of concurrent nodes whole.
    write_all(fd, record.dump() + "\n");
    ::close(fd);
}

// Readers see either the previous complete file or the new one, never a part.
void write_state(const fs::path& file, std::uint64_t height, const std::string& consensus_time) {
    nlohmann::ordered_json state;
    state["initial_height"] = 1;
    state["height"] = height;
    state["scheduled_freeze_height"] = nullptr;
    state["consensus_time"] = consensus_time;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    const fs::path tmp = file.string() + fmt::format(".tmp.{}", ::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die(fmt::format("cannot open {}: {}", tmp.string(), std::strerror(errno)));
    write_all(fd, state.dump());
    ::close(fd);
    if (::rename(tmp.c_str(), file.c_str()) != 0)
        die(fmt::format("cannot rename {}: {}", tmp.string(), std::strerror(errno)));
}

int run(int argc, char** argv) {
    const fs::path dir = exe_dir();
    const Modes modes = read_modes(dir / "qv-node.mode");

    if (argc >= 2 && std::string_view(argv[1]) == "--version") {
        if (modes.version_fail) {
            write_all(STDERR_FILENO, "qv-node: cannot determine version\n");
            return 1;
        }
        write_all(STDOUT_FILENO, "qv-node 0.1.0-test\n");
        return 0;
    }

    append_args_log(dir / "qv-node.args.log", argc, argv);
    write_all(STDOUT_FILENO, "qv-node started\n");

    if (modes.fork_helper) {
        const pid_t helper = ::fork();
        if (helper < 0) die(fmt::format("fork failed: {}", std::strerror(errno)));
        if (helper == 0) {
            // Same program, same command line: a look-alike of the node itself.
            for (;;) ::pause();
        }
        const int fd = ::open((dir / "qv-node.helpers").c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) die("cannot open qv-node.helpers");
        write_all(fd, fmt::format("{}\n", helper));
        ::close(fd);
    }

    if (modes.config_error) {
        write_all(STDERR_FILENO,
                  "qv-node: fatal CONFIGURATION ERROR in chain settings, giving up\n");
        // With crash_after the node outlives the visor's first five seconds before it gives up.
        if (!modes.crash_after) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            return 1;
        }
    }

    const fs::path state_file = pelt_dir() / "zentrovault_data" / "visor_abci_state.json";
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> crash_at;
    if (modes.crash_after) {
        crash_at = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(*modes.crash_after));
    }

    std::uint64_t height = 0;
    Clock::time_point next_write = start;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (crash_at && now >= *crash_at) return 1;
        if (now >= next_write) {
            if (!modes.no_state && !(modes.stuck && height > 0)) {
                ++height;
                const bool fixed_stuck = modes.stuck && modes.consensus_offset == 0;
                write_state(state_file, height,
                            fixed_stuck ? std::string("2000-01-01T00:00:00")
                                        : iso_now(modes.consensus_offset));
            }
            next_write += std::chrono::seconds(1);
        }
        std::this_thread::sleep_until(crash_at ? std::min(next_write, *crash_at) : next_write);
    }
}

}  // namespace

// A failure of the file system or of a format is the node's own error exit, not a terminate.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        die(e.what());
    }
}
