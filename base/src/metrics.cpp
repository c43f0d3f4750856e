/*
 * Keeps one process-wide Record of atomics that the event functions below store into as the visor
 * acts, and turns it into Prometheus text (render) or one short status sentence (status_line).
 * Times are kept as Unix seconds in doubles, and NaN marks a value never observed, so those gauges
 * drop out of the text instead of showing zero. Counters by reason are arrays indexed by the
 * enum's value, read in the same order as the matching label arrays. write_metrics_file renders
 * and writes under its own mutex and reports a failing write on the console once per distinct
 * error text.
 */
#include "metrics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "diag.hpp"
#include "fu.hpp"
#include "io.hpp"
#include "lu.hpp"

namespace base::metrics {

namespace {

// A NaN never compares equal to anything, itself included, so this marker is tested with
// std::isnan and never with ==.
constexpr double k_unknown = std::numeric_limits<double>::quiet_NaN();

// Stored as an int in an atomic; NotChecked is 0, so a fresh Record reads as "not checked yet".
enum Verdict : int { NotChecked, Healthy, NotRunning, Stuck, LowMemory, StuckLowMemory };

// Each field is its own atomic, so every load and store is whole, but a render running beside an
// update may see some fields from before it and some from after.
struct Record {
    std::atomic<std::int64_t> node_pid{0};
    std::atomic<bool> node_up{false};
    std::atomic<std::uint64_t> n_restarts{0};
    std::atomic<double> node_start_time{k_unknown};
    std::atomic<std::uint64_t> active_binary_height{0};
    std::atomic<std::uint64_t> remote_binary_height{0};
    std::atomic<bool> remote_known{false};
    std::atomic<double> consensus_age{k_unknown};
    std::atomic<double> memory_used_ratio{k_unknown};
    std::atomic<int> verdict{NotChecked};
    std::atomic<std::uint64_t> crit_sent{0};
    std::atomic<std::uint64_t> crit_suppressed{0};
    std::atomic<std::uint64_t> crit_failed{0};
    std::atomic<std::uint64_t> index_query_failures{0};
    std::atomic<std::uint64_t> download_failures{0};
    std::atomic<double> heartbeat{k_unknown};
    std::atomic<double> visor_start{k_unknown};
    // Indexed by the StartReason value: the five slots must stay in the same order as
    // k_start_reasons and the enum.
    std::array<std::atomic<std::uint64_t>, 5> starts{};
    std::atomic<bool> exit_known{false};
    std::atomic<int> last_exit_code{0};
    std::atomic<int> last_exit_signal{0};
    std::atomic<double> last_index_success{k_unknown};
    std::atomic<double> last_update{k_unknown};
    // Indexed by the UpdateFailure value, in the same order as k_update_failures.
    std::array<std::atomic<std::uint64_t>, 5> update_failures{};
    std::atomic<bool> height_known{false};
    std::atomic<std::uint64_t> node_height{0};
    std::atomic<double> consensus_time{k_unknown};
    // Indexed by the CritSuppressed value, in the same order as k_suppressed_reasons.
    std::array<std::atomic<std::uint64_t>, 4> crit_suppressed_by{};
};

// Label values, in the order of their enumerations.
constexpr std::array<std::string_view, 5> k_start_reasons{"first", "dead", "stuck", "low_memory",
                                                          "update"};
constexpr std::array<std::string_view, 5> k_update_failures{"download", "checksum", "signature",
                                                            "version_check", "install"};
constexpr std::array<std::string_view, 4> k_suppressed_reasons{"ignore_list", "rate_limit", "chain",
                                                               "no_chat"};

// A function-local static is built once, on the first call, with thread-safe initialisation, and
// every function here shares this one instance.
Record& record() {
    static Record r;
    return r;
}

// Whole seconds plus the nanoseconds as a fraction: 12 seconds and 500000000 nanoseconds give
// 12.5.
double secs_of(Time t) {
    return static_cast<double>(t.unix_secs()) + static_cast<double>(t.nanos()) / 1e9;
}

// Any value that is not a known verdict, NotChecked included, falls to the default text.
std::string_view verdict_text(int verdict) {
    switch (verdict) {
        case Healthy:
            return "healthy";
        case NotRunning:
            return "not running";
        case Stuck:
            return "stuck";
        case LowMemory:
            return "low memory";
        case StuckLowMemory:
            return "stuck, low memory";
        default:
            return "not checked yet";
    }
}

// A label value with the exposition format's three escapes.
std::string label_value(std::string_view text) {
    // Each character is handled alone, so the order of the tests does not matter: a"b becomes a\"b
    // and a line break becomes the two characters \n.
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// The HELP and TYPE lines must come before the first sample of that name, so each family writes
// them first.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

template <class T>
void sample(std::string& out, std::string_view name, T value) {
    out += fmt::format("{} {}\n", name, value);
}

// A gauge that is left out while its value is not known: nothing observed is not zero.
void known_gauge(std::string& out, std::string_view name, std::string_view help, double value) {
    // A NaN skips the whole family, HELP and TYPE lines included, so an unknown value leaves no
    // trace in the text.
    if (std::isnan(value)) return;
    family(out, name, "gauge", help);
    sample(out, name, value);
}

// Every label value of a counter family, zeros included, so that a rate over a value that has
// never occurred is 0 rather than no data.
template <std::size_t N>
void labelled_counter(std::string& out, std::string_view name, std::string_view help,
                      std::string_view label, const std::array<std::string_view, N>& values,
                      const std::array<std::atomic<std::uint64_t>, N>& counts) {
    // The label values come from the fixed constant arrays and hold no quote, backslash or line
    // break, so they skip label_value.
    family(out, name, "counter", help);
    for (std::size_t i = 0; i < N; ++i)
        out += fmt::format("{}{{{}=\"{}\"}} {}\n", name, label, values[i], counts[i].load());
}

}  // namespace

// Records a node that has just started; the pid stays after the node stops, which lets status_line
// name the last pid.
void node_started(pid_t pid, Time start_time, std::uint64_t n_restarts,
                  std::uint64_t active_binary_height) {
    Record& r = record();
    r.node_pid = pid;
    r.node_start_time = secs_of(start_time);
    r.n_restarts = n_restarts;
    r.active_binary_height = active_binary_height;
    r.node_up = true;
    // The last verdict was about the node before this one.
    r.verdict = NotChecked;
}

// The pid is kept, and the restart count changes only when a caller supplies one.
void node_stopped(std::optional<std::uint64_t> n_restarts) {
    Record& r = record();
    r.node_up = false;
    if (n_restarts) r.n_restarts = *n_restarts;
    // A verdict was about the node that is gone.
    r.verdict = NotChecked;
}

void heartbeat(Time now) {
    record().heartbeat = secs_of(now);
}

void visor_started(Time now) {
    record().visor_start = secs_of(now);
}

void node_spawned(StartReason reason) {
    // at() checks the index, so a reason outside the five slots throws std::out_of_range instead
    // of writing past the array.
    record().starts.at(static_cast<std::size_t>(reason)).fetch_add(1);
}

void node_ended(bool signaled, int code_or_signal) {
    Record& r = record();
    // Signal 9 gives code -1 and signal 9; exit code 3 gives code 3 and signal 0.
    r.last_exit_code = signaled ? -1 : code_or_signal;
    r.last_exit_signal = signaled ? code_or_signal : 0;
    r.exit_known = true;
}

void health_checked(bool node_running, bool stuck, bool low_memory,
                    std::optional<Time> consensus_time, Time now, double memory_used_ratio,
                    std::optional<std::uint64_t> node_height) {
    Record& r = record();
    r.node_up = node_running;
    // With no consensus time, the age and the time are both NaN, and both gauges drop out of the
    // next render.
    r.consensus_age = consensus_time ? now.sub(*consensus_time, NegClip::ignore()).secs : k_unknown;
    r.consensus_time = consensus_time ? secs_of(*consensus_time) : k_unknown;
    if (node_height) r.node_height = *node_height;
    // The old height is kept while none is given, but the cleared flag hides it from render, so a
    // stale height is never shown.
    r.height_known = node_height.has_value();
    r.memory_used_ratio = memory_used_ratio;
    // Stuck and low memory come before not running: a node found not running and stuck is Stuck,
    // and NotRunning only results when neither flag is set.
    int verdict = Healthy;
    if (stuck && low_memory) {
        verdict = StuckLowMemory;
    } else if (stuck) {
        verdict = Stuck;
    } else if (low_memory) {
        verdict = LowMemory;
    } else if (!node_running) {
        verdict = NotRunning;
    }
    r.verdict = verdict;
}

void active_binary_height(std::uint64_t height) {
    record().active_binary_height = height;
}

// Setting remote_known makes the remote height gauge appear from the next render; the time of the
// answer feeds the last index success gauge.
void remote_binary_height(std::uint64_t height, Time now) {
    record().remote_binary_height = height;
    record().remote_known = true;
    record().last_index_success = secs_of(now);
}

void update_failed(UpdateFailure reason) {
    record().update_failures.at(static_cast<std::size_t>(reason)).fetch_add(1);
}

void update_installed(Time now) {
    record().last_update = secs_of(now);
}

void crit_msg_suppressed(CritSuppressed reason) {
    record().crit_suppressed_by.at(static_cast<std::size_t>(reason)).fetch_add(1);
    // Each call adds to both the reason and the "suppressed" outcome, so a caller must not also
    // call crit_msg_outcome(Suppressed) for the same message, or it is counted twice.
    crit_msg_outcome(CritOutcome::Suppressed);
}

void index_query_failed() {
    record().index_query_failures.fetch_add(1);
}

void download_failed() {
    record().download_failures.fetch_add(1);
}

void crit_msg_outcome(CritOutcome outcome) {
    Record& r = record();
    // There is no default case: a value outside the three outcomes counts nowhere.
    switch (outcome) {
        case CritOutcome::Sent:
            r.crit_sent.fetch_add(1);
            break;
        case CritOutcome::Suppressed:
            r.crit_suppressed.fetch_add(1);
            break;
        case CritOutcome::Failed:
            r.crit_failed.fetch_add(1);
            break;
    }
}

std::string render() {
    const Record& r = record();
    std::string out;
    // The commit label is the build string up to its first '|', or the whole string when there is
    // none, because substr with npos takes everything.
    const std::string_view build = build_string();
    family(out, "qv_visor_build_info", "gauge",
           "Version and source revision of the running visor.");
    out += fmt::format("qv_visor_build_info{{version=\"{}\",commit=\"{}\"}} 1\n",
                       label_value(QV_VERSION), label_value(build.substr(0, build.find('|'))));

    known_gauge(out, "qv_visor_start_time_seconds",
                "Start time of this visor since the Unix epoch, in seconds.", r.visor_start.load());
    known_gauge(out, "qv_visor_last_iteration_timestamp_seconds",
                "Last sign of life of the visor's loop (a watchdog ping), Unix time in seconds.",
                r.heartbeat.load());
    family(out, "qv_visor_node_up", "gauge",
           "Whether the supervised node process is running (1) or not (0).");
    // The bool is written as 1 or 0, not as true or false.
    sample(out, "qv_visor_node_up", r.node_up.load() ? 1 : 0);
    family(out, "qv_visor_node_restarts_total", "counter",
           "Node starts by this visor, the first one included.");
    sample(out, "qv_visor_node_restarts_total", r.n_restarts.load());
    labelled_counter(out, "qv_visor_node_starts_total",
                     "Node processes created by this visor, by the reason for the start.", "reason",
                     k_start_reasons, r.starts);
    // The exit gauges are left out until a node has ended, since a 0 would read as a clean exit.
    if (r.exit_known.load()) {
        family(out, "qv_visor_node_last_exit_code", "gauge",
               "Exit code of the node that ended last (-1 when a signal ended it).");
        sample(out, "qv_visor_node_last_exit_code", r.last_exit_code.load());
        family(out, "qv_visor_node_last_exit_signal", "gauge",
               "Signal that ended the node that ended last (0 when it exited).");
        sample(out, "qv_visor_node_last_exit_signal", r.last_exit_signal.load());
    }
    known_gauge(out, "qv_visor_node_start_time_seconds",
                "Start time of the current node since the Unix epoch, in seconds.",
                r.node_start_time.load());
    // Unlike the known_gauge families, this one is always written, with 0 while the build is not
    // known.
    family(out, "qv_visor_active_binary_height", "gauge",
           "Build index of the installed node binary (0 while not known).");
    sample(out, "qv_visor_active_binary_height", r.active_binary_height.load());
    if (r.remote_known.load()) {
        family(out, "qv_visor_remote_binary_height", "gauge",
               "Newest build index the binary server last reported.");
        sample(out, "qv_visor_remote_binary_height", r.remote_binary_height.load());
    }
    known_gauge(out, "qv_visor_consensus_time_age_seconds",
                "Age of the node's last reported consensus time at the last health check.",
                r.consensus_age.load());
    if (r.height_known.load()) {
        family(out, "qv_visor_node_height", "gauge",
               "Block height in the node's state file at the last health check.");
        sample(out, "qv_visor_node_height", r.node_height.load());
    }
    known_gauge(out, "qv_visor_consensus_time_seconds",
                "Consensus time in the node's state file at the last health check, Unix time in "
                "seconds.",
                r.consensus_time.load());
    known_gauge(out, "qv_visor_memory_used_ratio",
                "Fraction of the host's memory in use at the last health check.",
                r.memory_used_ratio.load());
    // All three outcomes are written every time, zeros included, as labelled_counter does for its
    // families.
    family(out, "qv_visor_critical_messages_total", "counter",
           "Critical messages by what became of them.");
    out += fmt::format("qv_visor_critical_messages_total{{outcome=\"sent\"}} {}\n",
                       r.crit_sent.load());
    out += fmt::format("qv_visor_critical_messages_total{{outcome=\"suppressed\"}} {}\n",
                       r.crit_suppressed.load());
    out += fmt::format("qv_visor_critical_messages_total{{outcome=\"failed\"}} {}\n",
                       r.crit_failed.load());
    labelled_counter(out, "qv_visor_critical_messages_suppressed_total",
                     "Critical messages that went nowhere, by why.", "reason", k_suppressed_reasons,
                     r.crit_suppressed_by);
    known_gauge(out, "qv_visor_last_index_success_timestamp_seconds",
                "Last answer of the binary server to the build index query, Unix time in seconds.",
                r.last_index_success.load());
    known_gauge(out, "qv_visor_last_update_timestamp_seconds",
                "Last install of a new node build, Unix time in seconds.", r.last_update.load());
    labelled_counter(out, "qv_visor_update_failures_total",
                     "Failed updates of the node binary, by the step that failed.", "reason",
                     k_update_failures, r.update_failures);
    family(out, "qv_visor_index_query_failures_total", "counter",
           "Failed attempts to get the newest build index from the binary server.");
    sample(out, "qv_visor_index_query_failures_total", r.index_query_failures.load());
    family(out, "qv_visor_download_failures_total", "counter",
           "Failed downloads of a node build (the installed binary was kept).");
    sample(out, "qv_visor_download_failures_total", r.download_failures.load());
    return out;
}

// With pid 42 down after a check that found it stuck: "node down (last pid 42),
// active_binary_height 7, n_restarts 3, health: stuck". Pid 0 only occurs before the first
// node_started.
std::string status_line() {
    const Record& r = record();
    const std::int64_t pid = r.node_pid.load();
    if (pid == 0) return "no node started yet";
    if (!r.node_up.load()) {
        std::string down = fmt::format(
            "node down (last pid {}), active_binary_height {}, "
            "n_restarts {}",
            pid, r.active_binary_height.load(), r.n_restarts.load());
        // A check that found the node gone says so; a kill leaves nothing checked yet.
        if (const int verdict = r.verdict.load(); verdict != NotChecked)
            down += fmt::format(", health: {}", verdict_text(verdict));
        return down;
    }
    // A running node always shows a health text, even "not checked yet" right after a start.
    return fmt::format("node pid {}, active_binary_height {}, n_restarts {}, health: {}", pid,
                       r.active_binary_height.load(), r.n_restarts.load(),
                       verdict_text(r.verdict.load()));
}

Result<void> write_atomically(const std::string& path, std::string_view text) {
    // The staged name ends in ".tmp", not ".prom", so that the exporter never reads it half
    // written; the figures are rewritten every loop, so they need not reach the disk.
    return fu::write_atomically(path, text, {.mode = 0644, .durable = false});
}

void write_metrics_file(const std::string& path) {
    if (path.empty()) return;
    // The static mutex makes writers take turns on the file and guards last_error, which persists
    // across calls.
    static std::mutex mutex;
    static std::string last_error;
    // Holds the text to report, so that the console write happens after the mutex is let go.
    std::optional<std::string> news;
    {
        const std::lock_guard lock(mutex);
        const auto written = write_atomically(path, render());
        if (written) {
            last_error.clear();
        } else if (written.error().msg != last_error) {
            last_error = written.error().msg;
            news = last_error;
        }
    }
    // A leaf lock: the console writer takes its own, so the line is written after this one is
    // let go.
    if (news) lu::warn("could not write the metrics file", {named("error", *news)});
}

}  // namespace base::metrics
