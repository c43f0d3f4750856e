/*
 * Turns the visor's handover record into JSON and back, checks a parsed record against what this
 * process sees of itself and of the recorded node, and carries the bytes in a sealed memory file.
 * On the writing side `render_handover` feeds `seal_record`, and `render_reexec_fds` writes the
 * lock and record descriptor numbers as "lock,record" text. The reading side runs
 * `parse_reexec_fds`, `read_sealed_record` and `parse_handover`, then `check_handover` against a
 * `World` that holds `see_node`'s view of the recorded pid. Every field must have exactly the JSON
 * type the writer gives it, so a record of another layout fails instead of being coerced.
 */
#include "handover.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "diag.hpp"
#include "io.hpp"
#include "proc.hpp"

namespace net_utils {

namespace {

using Json = nlohmann::json;

// Every seal there is: once all are set, nobody, this process included, can change the bytes.
constexpr int k_all_seals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// One field of the record, of exactly the type the writer gives it.
template <class T>
base::Result<T> field(const Json& obj, const char* key) {
    // A missing key is always an error, never a default value.
    const auto it = obj.find(key);
    // Quoted as text: a plain character pointer takes no debug format in every fmt build.
    const std::string_view name(key);
    if (it == obj.end()) return base::err(fmt::format("no {:?}", name));
    const Json& v = *it;
    // Text and booleans must match the JSON type exactly: a number is never turned into text, nor
    // 0 or 1 into a boolean.
    if constexpr (std::is_same_v<T, std::string>) {
        if (v.is_string()) return v.get<std::string>();
        return base::err(fmt::format("{:?} is not text", name));
    } else if constexpr (std::is_same_v<T, bool>) {
        if (v.is_boolean()) return v.get<bool>();
        return base::err(fmt::format("{:?} is not true or false", name));
    } else if constexpr (std::is_unsigned_v<T>) {
        // The JSON reader stores a non-negative integer literal as unsigned, so a negative or
        // fractional value fails here. For a 32-bit T, 4294967296 passes the type test but fails
        // the range test.
        if (v.is_number_unsigned()) {
            const auto n = v.get<std::uint64_t>();
            if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
        }
        return base::err(fmt::format("{:?} is not an unsigned integer in range", name));
    } else {
        // Past the string, bool and unsigned branches, only signed integer types may reach this
        // one.
        static_assert(std::is_integral_v<T>);
        if (v.is_number_integer()) {
            // An unsigned value above T's maximum is refused before it is read as int64, where
            // values of 2^63 and above would wrap to negatives. For pid_t, 3000000000 gives "out
            // of range".
            if (v.is_number_unsigned() &&
                v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return base::err(fmt::format("{:?} is out of range", name));
            const auto n = v.get<std::int64_t>();
            // Narrows to T: -5 passes for int, while 2^40 stored as signed fails for a 32-bit T.
            if (n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max())
                return static_cast<T>(n);
        }
        return base::err(fmt::format("{:?} is not an integer in range", name));
    }
}

// A field that may be null.
template <class T>
base::Result<std::optional<T>> optional_field(const Json& obj, const char* name) {
    const auto it = obj.find(name);
    // Only an explicit null gives an empty optional; an absent key still fails in `field` with "no
    // ...".
    if (it != obj.end() && it->is_null()) return std::optional<T>();
    auto value = field<T>(obj, name);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
}

template <class T>
Json or_null(const std::optional<T>& value) {
    // Empty becomes null, the form `optional_field` reads back as empty.
    return value ? Json(*value) : Json(nullptr);
}

// Evaluates `expr` once; on error it returns that error from the enclosing function, which must
// therefore return a Result. Otherwise it moves the value into `target`.
#define QV_TAKE(target, expr)                                \
    do {                                                     \
        auto taken_ = (expr);                                \
        if (!taken_) return std::unexpected(taken_.error()); \
        (target) = std::move(*taken_);                       \
    } while (false)

base::Result<HandoverNode> parse_node(const Json& j) {
    if (!j.is_object()) return base::err("\"node\" is not an object");
    HandoverNode node;
    QV_TAKE(node.pid, field<pid_t>(j, "pid"));
    // Zero or a negative number names no single process.
    if (node.pid <= 0) return base::err("\"pid\" is not a process id");
    QV_TAKE(node.start_ticks, field<std::uint64_t>(j, "start_ticks"));
    QV_TAKE(node.err_fln, field<std::string>(j, "err_fln"));
    QV_TAKE(node.start_time_unix_nanos, field<std::int64_t>(j, "start_time_unix_nanos"));
    QV_TAKE(node.start_mono_nanos, field<std::int64_t>(j, "start_mono_nanos"));
    QV_TAKE(node.last_advance_mono_nanos, field<std::int64_t>(j, "last_advance_mono_nanos"));
    QV_TAKE(node.highest_consensus_unix_nanos,
            optional_field<std::int64_t>(j, "highest_consensus_unix_nanos"));
    // Each element must be text; an empty list is accepted.
    const auto args = j.find("args");
    if (args == j.end() || !args->is_array()) return base::err("\"args\" is not a list");
    for (const Json& arg : *args) {
        if (!arg.is_string()) return base::err("\"args\" holds something that is not text");
        node.args.push_back(arg.get<std::string>());
    }
    return node;
}

bool is_absolute(std::string_view path) {
    // An empty path is not absolute.
    return !path.empty() && path.front() == '/';
}

}  // namespace

std::string render_handover(const Handover& h) {
    // Writes every key `parse_handover` requires, under the same names, as compact JSON.
    Json doc = Json::object();
    doc["format"] = h.format;
    doc["visor_pid"] = h.visor_pid;
    doc["program"] = h.program;
    doc["binary_path"] = h.binary_path;
    if (h.node) {
        const HandoverNode& n = *h.node;
        doc["node"] = {
            {"pid", n.pid},
            {"start_ticks", n.start_ticks},
            {"err_fln", n.err_fln},
            {"start_time_unix_nanos", n.start_time_unix_nanos},
            {"start_mono_nanos", n.start_mono_nanos},
            {"last_advance_mono_nanos", n.last_advance_mono_nanos},
            {"highest_consensus_unix_nanos", or_null(n.highest_consensus_unix_nanos)},
            {"args", n.args},
        };
    } else {
        // Written as null rather than left out, because the reader fails when the key is absent.
        doc["node"] = nullptr;
    }
    doc["n_restarts"] = h.n_restarts;
    doc["active_binary_height"] = h.active_binary_height;
    doc["installed_sha256"] = or_null(h.installed_sha256);
    doc["last_crit_alert_mono_nanos"] = or_null(h.last_crit_alert_mono_nanos);
    doc["notify_socket"] = h.notify_socket;
    doc["watchdog_usec"] = or_null(h.watchdog_usec);
    return doc.dump();
}

base::Result<Handover> parse_handover(std::string_view bytes) {
    // The size cap is checked before parsing, so an oversized record costs no parse work.
    if (bytes.size() > k_handover_cap)
        return base::err(fmt::format("more than {} bytes", k_handover_cap));
    // Parsing without exceptions: malformed input gives a discarded value instead of throwing.
    const Json doc = Json::parse(bytes, nullptr, false);
    if (doc.is_discarded()) return base::err("not JSON");
    if (!doc.is_object()) return base::err("not a JSON object");
    Handover h;
    QV_TAKE(h.format, field<int>(doc, "format"));
    // A record of any other format is refused before any further field is read.
    if (h.format != k_handover_format)
        return base::err(fmt::format("format {} is not {}", h.format, k_handover_format));
    QV_TAKE(h.visor_pid, field<pid_t>(doc, "visor_pid"));
    QV_TAKE(h.program, field<std::string>(doc, "program"));
    QV_TAKE(h.binary_path, field<std::string>(doc, "binary_path"));
    const auto node = doc.find("node");
    if (node == doc.end()) return base::err("no \"node\"");
    // A null node leaves `h.node` empty; any other value must be a valid node object.
    if (!node->is_null()) QV_TAKE(h.node, parse_node(*node));
    QV_TAKE(h.n_restarts, field<std::uint64_t>(doc, "n_restarts"));
    QV_TAKE(h.active_binary_height, field<std::uint64_t>(doc, "active_binary_height"));
    QV_TAKE(h.installed_sha256, optional_field<std::string>(doc, "installed_sha256"));
    QV_TAKE(h.last_crit_alert_mono_nanos,
            optional_field<std::int64_t>(doc, "last_crit_alert_mono_nanos"));
    QV_TAKE(h.notify_socket, field<std::string>(doc, "notify_socket"));
    QV_TAKE(h.watchdog_usec, optional_field<std::int64_t>(doc, "watchdog_usec"));
    return h;
}

#undef QV_TAKE

namespace {

// Whether the child `pid` has exited, without collecting it; nothing when it is no child.
std::optional<bool> child_exited(pid_t pid) {
    // `info` is zeroed because `si_pid` stays 0 when WNOHANG finds no exited child. WNOWAIT leaves
    // the child waitable, so nothing is collected here.
    siginfo_t info{};
    int rc = 0;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    // ECHILD: not a child of this process, or one collected already; either way not ours now.
    if (rc != 0) return std::nullopt;
    return info.si_pid != 0;
}

std::string exe_of(pid_t pid) {
    return base::proc::link_target(fmt::format("/proc/{}/exe", pid));
}

}  // namespace

// A non-positive pid, or one that is not an uncollected child of this process, gives a
// default-constructed `NodeSeen`.
NodeSeen see_node(pid_t pid) {
    NodeSeen seen;
    if (pid <= 0) return seen;
    auto exited = child_exited(pid);
    if (!exited) return seen;
    // Uncollected, the pid cannot pass to another process while these are read.
    if (const auto fields = base::proc::stat_of(pid)) seen.start_ticks = fields->start_ticks;
    seen.exe = exe_of(pid);
    // A process that shows no program while it has not exited is in the middle of its exit (a
    // node killed just now): it is given a moment to become what it is, an exited child.
    for (int i = 0; i < 200 && seen.exe.empty() && exited && !*exited; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        exited = child_exited(pid);
        // The pid stopped being an uncollected child while waiting, so nothing is known of it.
        if (!exited) return NodeSeen{};
        seen.exe = exe_of(pid);
    }
    seen.kin = *exited ? NodeSeen::Kin::exited : NodeSeen::Kin::running;
    return seen;
}

// The checks run in order and the first mismatch is the error returned; the node checks run only
// when the record names a node.
base::Result<void> check_handover(const Handover& h, const World& w) {
    if (h.visor_pid != w.self)
        return base::err(
            fmt::format("written by pid {}, this visor is pid {}", h.visor_pid, w.self));
    if (h.binary_path != w.binary_path)
        return base::err(fmt::format("node binary {:?} is not this install's {:?}", h.binary_path,
                                     w.binary_path));
    // A differing sha256 is tolerated only when the record has none and a build index of 0. A
    // record with sha "x" against a binary with "y" fails, and so does a record with no sha but an
    // index of 5.
    if (h.installed_sha256 != w.binary_sha256 && (h.installed_sha256 || h.active_binary_height))
        return base::err(fmt::format("installed build {} does not match the binary's sha256",
                                     h.active_binary_height));
    if (h.last_crit_alert_mono_nanos && *h.last_crit_alert_mono_nanos > w.now_mono_nanos)
        return base::err("the last critical alert lies in the future");
    // An empty notify socket passes; otherwise it must be a path or an abstract name.
    if (!h.notify_socket.empty() && h.notify_socket.front() != '/' &&
        h.notify_socket.front() != '@')
        return base::err("the notify socket is not a socket path or abstract name");
    if (h.watchdog_usec && *h.watchdog_usec <= 0)
        return base::err("the watchdog period is not positive");
    if (!h.node) return {};

    const HandoverNode& n = *h.node;
    if (w.node.kin == NodeSeen::Kin::not_child)
        return base::err(fmt::format("pid {} is not an unreaped child of this visor", n.pid));
    // The same pid with a different start time is a different process that took the number.
    if (w.node.start_ticks != n.start_ticks)
        return base::err(fmt::format("pid {} did not start at the recorded time", n.pid));
    // An ended node shows no program any more; its start time alone names it.
    if (w.node.kin == NodeSeen::Kin::running && w.node.exe != w.binary_path &&
        w.node.exe != w.binary_path + " (deleted)")
        return base::err(fmt::format("pid {} runs {:?}, not the node binary", n.pid, w.node.exe));
    if (!is_absolute(n.err_fln)) return base::err("the error-stream file is not a full path");
    if (n.start_mono_nanos > w.now_mono_nanos || n.last_advance_mono_nanos > w.now_mono_nanos)
        return base::err("the node's start or progress lies in the future");
    // Progress recorded before the start would make the age of the last progress larger than the
    // node's age.
    if (n.last_advance_mono_nanos < n.start_mono_nanos)
        return base::err("the node progressed before it started");
    return {};
}

// "5,6" gives lock 5 and record 6. "2,6" fails because 2 is standard error, and "5,5" fails
// because it repeats a descriptor. A missing comma or a non-decimal part gives nothing.
std::optional<ReexecFds> parse_reexec_fds(const char* text) {
    if (text == nullptr) return std::nullopt;
    const std::string_view s(text);
    const std::size_t comma = s.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const auto lock = base::parse_decimal<int>(s.substr(0, comma));
    const auto record = base::parse_decimal<int>(s.substr(comma + 1));
    // Never the standard streams, never the same descriptor twice.
    if (!lock || !record || *lock <= STDERR_FILENO || *record <= STDERR_FILENO || *lock == *record)
        return std::nullopt;
    return ReexecFds{*lock, *record};
}

std::string render_reexec_fds(const ReexecFds& fds) {
    return fmt::format("{},{}", fds.lock_fd, fds.record_fd);
}

base::Result<base::UniqueFd> seal_record(std::string_view bytes) {
    // MFD_ALLOW_SEALING is required for F_ADD_SEALS to succeed later.
    base::UniqueFd fd(::memfd_create("qv-visor-handover", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.valid()) return base::err("memfd_create: " + base::os_error(errno));
    // The bytes are written before sealing, since F_SEAL_WRITE forbids every later write.
    if (!base::write_all(fd.get(), bytes)) return base::err("write: " + base::os_error(errno));
    // With F_SEAL_SEAL among them, no seal can be added or removed afterwards.
    if (::fcntl(fd.get(), F_ADD_SEALS, k_all_seals) != 0)
        return base::err("sealing: " + base::os_error(errno));
    return fd;
}

base::Result<std::string> read_sealed_record(int fd) {
    // Any descriptor that does not support seals makes the query fail, and any missing seal is
    // refused, so the bytes read cannot change during or after the read.
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & k_all_seals) != k_all_seals)
        return base::err(fmt::format("descriptor {} is not a sealed record", fd));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::err("fstat: " + base::os_error(errno));
    // The size is checked before the buffer is allocated.
    if (static_cast<std::uint64_t>(st.st_size) > k_handover_cap)
        return base::err(fmt::format("more than {} bytes", k_handover_cap));
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        // pread reads at an explicit offset, so the file position, left at the end by
        // `seal_record`'s write, does not matter.
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::err("read: " + base::os_error(errno));
        // An early end of file leaves a shorter result, trimmed by the resize below.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// Nanoseconds on the steady clock, the timeline the record's `*_mono_nanos` fields and
// `World::now_mono_nanos` are compared on.
std::int64_t mono_nanos_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace net_utils
