/*
 * Builds the texts of a checked failure and stops the process with them. The check macros call
 * raise, which wraps a check_message_* text in failure_text and passes it to stop, which writes
 * once and aborts. The identity texts binary_cmd and short_cmd come from /proc/self/cmdline and
 * are each computed once, at first use. function_name_of and split_item_names parse the compiler's
 * signature text and the macro's argument text, so the report names the failing function and
 * labels each context item.
 */
#include "failure.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "io.hpp"
#include "spawn.hpp"

namespace base {

namespace {
std::vector<std::string> process_args() {
    // When the file cannot be read, the argument list is empty and both identity texts are empty.
    const std::string raw = read_file("/proc/self/cmdline").value_or("");
    // Arguments are NUL-terminated; bytes that are not valid text are kept as they are.
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\0') {
            args.emplace_back(raw.substr(start, i - start));
            start = i + 1;
        }
    }
    // Keeps a final argument that has no terminating NUL.
    if (start < raw.size()) args.emplace_back(raw.substr(start));
    return args;
}

std::string thread_name() {
    // Only the main thread has a thread id equal to the process id.
    if (::syscall(SYS_gettid) == ::getpid()) return "main";
    char name[32] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') return name;
    return "<unnamed>";
}

std::string pwd_diag() {
    std::error_code ec;
    const auto dir = std::filesystem::current_path(ec);
    if (ec) return fmt::format("Err({})", ec.message());
    return "Ok(" + diag(std::string_view(dir.native())) + ")";
}

[[noreturn]] void stop(const std::source_location& site, std::string_view text) {
    // During an orderly stop the commands the visor started are killed on purpose: a failure
    // they cause is no failure, and the stop's own exit (status 0) comes in a moment.
    if (stopping()) {
        // Never returns, which keeps the [[noreturn]] promise while the orderly exit proceeds
        // elsewhere.
        for (;;) ::pause();
    }
    // One write keeps the report whole when several threads fail at once.
    std::string report = fmt::format(
        "thread '{}' stopped at {}:{}:{}:\n{}\n"
        "note: fatal stop; the process aborts now (SIGABRT)\n",
        thread_name(), site.file_name(), site.line(), site.column(), text);
    // Under the journal the stop is critical, and final: the service does not restart an
    // abort (RestartPreventExitStatus=SIGABRT), so the reader learns what to do.
    if (stderr_is_journal())
        report = with_priority(report +
                                   "note: the service stays stopped until an operator "
                                   "starts it again\n",
                               k_priority_crit);
    write_stderr(report);
    std::abort();
}
}  // namespace

std::string binary_cmd_of(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += " " + a;
    // trim drops the leading space that the loop puts before the first argument. For {"qv", "run"}
    // the result is "qv run", and for no arguments it is "".
    return std::string(trim(out));
}

std::string short_cmd_of(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        // Skips every option that starts with "--", including a bare "--".
        if (a.size() >= 2 && a.starts_with("--")) continue;
        std::string item = a;
        if (a.find("/pelt/") != std::string::npos) {
            // Keeps only the file name and cuts at its last dash. "/home/u/pelt/node-1.2" becomes
            // "node".
            item = a.substr(a.rfind('/') + 1);
            if (const auto dash = item.rfind('-'); dash != std::string::npos) item.resize(dash);
        }
        out += " ";
        out += trim(item);
    }
    return std::string(trim(out));
}

const std::string& binary_cmd() {
    // Function-local statics are initialised once, even under concurrent first calls. Later calls
    // reuse the text.
    static const std::string text = binary_cmd_of(process_args());
    return text;
}

const std::string& short_cmd() {
    static const std::string text = short_cmd_of(process_args());
    return text;
}

std::string wrap(std::string_view text) {
    return fmt::format("{} @@ {}\n", short_cmd(), text);
}

void fatal_plain(std::string_view text, std::source_location site) {
    stop(site, text);
}

namespace detail {

// Example: "int base::f(int) [with T = int]" loses the template part, then the parameters, then
// the return type, which leaves "base::f".
std::string function_name_of(std::string_view sig) {
    // GCC appends the template arguments after the parameters: " [with T = int]".
    if (const auto with = sig.find(" [with "); with != std::string_view::npos)
        sig = sig.substr(0, with);
    // A lambda reads "base::f(int)::<lambda(int)>": it is named after its enclosing function.
    if (const auto lambda = sig.find("::<lambda"); lambda != std::string_view::npos) {
        // The text before the first lambda marker is parsed on its own, and each marker adds one
        // "::{closure}". "void base::f(int)::<lambda(int)>" becomes "base::f::{closure}".
        std::string name = function_name_of(sig.substr(0, lambda));
        for (auto at = lambda; at != std::string_view::npos; at = sig.find("::<lambda", at + 1))
            name += "::{closure}";
        return name;
    }
    // The parameter list is the bracket group closed by the last ")".
    const auto close = sig.rfind(')');
    std::size_t open = std::string_view::npos;
    if (close != std::string_view::npos) {
        int depth = 0;
        // Walks backwards from the last ")" and counts nesting, so the "(" that balances it is
        // found. In "f(g(int))" this is the first "(", not the inner one.
        for (std::size_t i = close + 1; i-- > 0;) {
            if (sig[i] == ')') ++depth;
            if (sig[i] == '(' && --depth == 0) {
                open = i;
                break;
            }
        }
    }
    const std::string_view head = open == std::string_view::npos ? sig : sig.substr(0, open);
    // The symbol of an operator ("operator<", "operator()") is no bracket: scan from its keyword.
    std::size_t scan_from = head.size();
    // The keyword must start the text or follow ":" or a space, so that a name merely containing
    // "operator" does not move the scan.
    if (const auto op = head.rfind("operator");
        op != std::string_view::npos && (op == 0 || head[op - 1] == ':' || head[op - 1] == ' '))
        scan_from = op;
    // The return type ends at the last space outside brackets.
    std::size_t begin = 0;
    int depth = 0;
    // Scans backwards so that spaces inside template arguments, such as "std::map<int, int>", do
    // not count as the end of the return type.
    for (std::size_t i = scan_from; i-- > 0;) {
        const char c = head[i];
        if (c == '>' || c == ')') ++depth;
        if (c == '<' || c == '(') --depth;
        if (c == ' ' && depth == 0) {
            begin = i + 1;
            break;
        }
    }
    std::string name(head.substr(begin));
    constexpr std::string_view anonymous = "{anonymous}::";
    // The search restarts at the same position, because erasing shifts the following text into
    // place.
    for (auto at = name.find(anonymous); at != std::string::npos; at = name.find(anonymous, at))
        name.erase(at, anonymous.size());
    return name;
}

std::vector<std::string> split_item_names(std::string_view list) {
    std::vector<std::string> names;
    // An empty or blank list yields no names, and name_items then labels every item "?".
    if (trim(list).empty()) return names;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const char c = list[i];
        // Commas and parentheses inside quoted literals must not split or nest. A backslash skips
        // the character after it.
        if (c == '"' || c == '\'') {
            // Skip the literal, escapes included.
            for (++i; i < list.size() && list[i] != c; ++i)
                if (list[i] == '\\') ++i;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (c == ',' && depth == 0) {
            names.emplace_back(trim(list.substr(start, i - start)));
            start = i + 1;
        }
    }
    // Adds the last item, which has no comma after it.
    names.emplace_back(trim(list.substr(std::min(start, list.size()))));
    return names;
}

Items name_items(std::string_view list, const Items& rendered) {
    const std::vector<std::string> names = split_item_names(list);
    Items items;
    items.reserve(rendered.size());
    for (std::size_t i = 0; i < rendered.size(); ++i)
        items.push_back(fmt::format("[{}: {}]", i < names.size() ? names[i] : "?", rendered[i]));
    return items;
}

std::string function_name(const std::source_location& site) {
    return function_name_of(site.function_name());
}

std::string check_message_bool(std::string_view cond, const std::source_location& site,
                               const Items& items) {
    const std::string msg = fmt::format("expect_b ({}, {}): {} -> false\n{}", site.file_name(),
                                        function_name(site), cond, join(items, "\n"));
    // wrap is applied twice, so the short command prefixes the message twice. trim removes the
    // final newline.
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
    // The short command is already prefixed here, and wrap adds it once more.
    std::string text = fmt::format("{} @@ {}", short_cmd(), msg);
    if (!items.empty()) text += " @@ " + join(items, " @ ");
    text += "\n";
    return std::string(trim(wrap(text)));
}

std::string failure_text(const std::source_location& site, std::string_view check_message) {
    // The report ends with the "backtrace:" header line.
    return fmt::format(
        "Throwing from binary cmd: {}\npwd: {}\n{}:{} column {}\norig_err_msg:\n{}\nbacktrace:\n",
        binary_cmd(), pwd_diag(), site.file_name(), site.line(), site.column(), check_message);
}

void raise(const std::source_location& site, std::string_view check_message) {
    // Every checked failure reaches stop through this call.
    stop(site, failure_text(site, check_message));
}

}  // namespace detail
}  // namespace base
