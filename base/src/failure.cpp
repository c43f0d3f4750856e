#include "failure.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace base {

namespace {
std::vector<std::string> process_args() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\0') {
            args.emplace_back(raw.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < raw.size()) args.emplace_back(raw.substr(start));
    return args;
}

// Writes everything, ignoring failures: there is nobody left to tell.
void write_stderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string thread_name() {
    if (::syscall(SYS_gettid) == ::getpid()) return "main";
    char name[32] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') return name;
    return "<unnamed>";
}

std::string pwd_diag() {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) return "Ok(" + diag(std::string_view(buf)) + ")";
    return fmt::format("Err({})", std::strerror(errno));
}

[[noreturn]] void stop(const std::source_location& site, std::string_view text) {
    write_stderr(fmt::format("thread '{}' stopped at {}:{}:{}:\n{}\n", thread_name(),
                             site.file_name(), site.line(), site.column(), text));
    write_stderr("note: fatal stop; the process aborts now (SIGABRT)\n");
    std::abort();
}
}  // namespace

std::string binary_cmd_of(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += " " + a;
    return std::string(trim(out));
}

std::string short_cmd_of(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (a.size() >= 2 && a.starts_with("--")) continue;
        std::string item = a;
        if (a.find("/pelt/") != std::string::npos) {
            item = a.substr(a.rfind('/') + 1);
            if (const auto dash = item.rfind('-'); dash != std::string::npos) item.resize(dash);
        }
        out += " ";
        out += trim(item);
    }
    return std::string(trim(out));
}

const std::string& binary_cmd() {
    static const std::string text = binary_cmd_of(process_args());
    return text;
}

const std::string& short_cmd() {
    static const std::string text = short_cmd_of(process_args());
    return text;
}

std::string wrap(std::string_view text) { return fmt::format("{} @@ {}\n", short_cmd(), text); }

void fatal_plain(std::string_view text, std::source_location site) { stop(site, text); }

namespace detail {

std::string function_name(const std::source_location& site) {
    const std::string_view sig = site.function_name();
    // The parameter list starts at the first "(" outside template brackets.
    int depth = 0;
    std::size_t end = sig.size();
    for (std::size_t i = 0; i < sig.size(); ++i) {
        if (sig[i] == '<') ++depth;
        if (sig[i] == '>') --depth;
        if (sig[i] == '(' && depth == 0 && i > 0) {
            end = i;
            break;
        }
    }
    // The name is the last word before it, outside template brackets (skips the return type).
    std::size_t begin = 0;
    depth = 0;
    for (std::size_t i = end; i-- > 0;) {
        if (sig[i] == '>') ++depth;
        if (sig[i] == '<') --depth;
        if (sig[i] == ' ' && depth == 0) {
            begin = i + 1;
            break;
        }
    }
    return std::string(sig.substr(begin, end - begin));
}

std::string check_message_bool(std::string_view cond, const std::source_location& site,
                               const Items& items) {
    const std::string msg = fmt::format("expect_b ({}, {}): {} -> false\n{}", site.file_name(),
                                        function_name(site), cond, join(items, "\n"));
    return std::string(trim(wrap(wrap(msg))));
}

std::string check_message_err(std::string_view call, const std::source_location& site,
                              std::string_view err_msg, const Items& items) {
    const std::string msg =
        fmt::format("expect_r ({}, {}): {} -> Err\n[err: {}]\n{}", site.file_name(),
                    function_name(site), call, err_msg, join(items, "\n"));
    return std::string(trim(wrap(wrap(msg))));
}

std::string check_message_msg(std::string_view msg, const Items& items) {
    std::string text = fmt::format("{} @@ {}", short_cmd(), msg);
    if (!items.empty()) text += " @@ " + join(items, " @ ");
    text += "\n";
    return std::string(trim(wrap(text)));
}

std::string failure_text(const std::source_location& site, std::string_view check_message) {
    return fmt::format("Throwing from binary cmd: {}\npwd: {}\n{}:{} column {}\norig_err_msg:\n{}\nbacktrace:\n",
                       binary_cmd(), pwd_diag(), site.file_name(), site.line(), site.column(),
                       check_message);
}

void raise(const std::source_location& site, std::string_view check_message) {
    stop(site, failure_text(site, check_message));
}

}  // namespace detail
}  // namespace base
