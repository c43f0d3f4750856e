#include "metrics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "diag.hpp"
#include "fu.hpp"
#include "io.hpp"
#include "lu.hpp"

namespace base::metrics {

namespace {

constexpr double k_unknown = std::numeric_limits<double>::quiet_NaN();

enum Verdict : int { NotChecked, Healthy, NotRunning, Stuck, LowMemory, StuckLowMemory };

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
};

Record& record() {
    static Record r;
    return r;
}

double secs_of(Time t) {
    return static_cast<double>(t.unix_secs()) + static_cast<double>(t.nanos()) / 1e9;
}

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

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

template <class T>
void sample(std::string& out, std::string_view name, T value) {
    out += fmt::format("{} {}\n", name, value);
}

}  // namespace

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

void node_stopped(std::optional<std::uint64_t> n_restarts) {
    Record& r = record();
    r.node_up = false;
    if (n_restarts) r.n_restarts = *n_restarts;
    // A verdict was about the node that is gone.
    r.verdict = NotChecked;
}

void health_checked(bool node_running, bool stuck, bool low_memory,
                    std::optional<Time> consensus_time, Time now, double memory_used_ratio) {
    Record& r = record();
    r.node_up = node_running;
    r.consensus_age = consensus_time ? now.sub(*consensus_time, NegClip::ignore()).secs : k_unknown;
    r.memory_used_ratio = memory_used_ratio;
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

void remote_binary_height(std::uint64_t height) {
    record().remote_binary_height = height;
    record().remote_known = true;
}

void index_query_failed() {
    record().index_query_failures.fetch_add(1);
}

void download_failed() {
    record().download_failures.fetch_add(1);
}

void crit_msg_outcome(CritOutcome outcome) {
    Record& r = record();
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
    const std::string_view build = build_string();
    family(out, "qv_visor_build_info", "gauge",
           "Version and source revision of the running visor.");
    out += fmt::format("qv_visor_build_info{{version=\"{}\",commit=\"{}\"}} 1\n",
                       label_value(QV_VERSION), label_value(build.substr(0, build.find('|'))));

    family(out, "qv_visor_node_up", "gauge",
           "Whether the supervised node process is running (1) or not (0).");
    sample(out, "qv_visor_node_up", r.node_up.load() ? 1 : 0);
    family(out, "qv_visor_node_restarts_total", "counter",
           "Node starts by this visor, the first one included.");
    sample(out, "qv_visor_node_restarts_total", r.n_restarts.load());
    if (const double start = r.node_start_time.load(); !std::isnan(start)) {
        family(out, "qv_visor_node_start_time_seconds", "gauge",
               "Start time of the current node since the Unix epoch, in seconds.");
        sample(out, "qv_visor_node_start_time_seconds", start);
    }
    family(out, "qv_visor_active_binary_height", "gauge",
           "Build index of the installed node binary (0 while not known).");
    sample(out, "qv_visor_active_binary_height", r.active_binary_height.load());
    if (r.remote_known.load()) {
        family(out, "qv_visor_remote_binary_height", "gauge",
               "Newest build index the binary server last reported.");
        sample(out, "qv_visor_remote_binary_height", r.remote_binary_height.load());
    }
    if (const double age = r.consensus_age.load(); !std::isnan(age)) {
        family(out, "qv_visor_consensus_time_age_seconds", "gauge",
               "Age of the node's last reported consensus time at the last health check.");
        sample(out, "qv_visor_consensus_time_age_seconds", age);
    }
    if (const double ratio = r.memory_used_ratio.load(); !std::isnan(ratio)) {
        family(out, "qv_visor_memory_used_ratio", "gauge",
               "Fraction of the host's memory in use at the last health check.");
        sample(out, "qv_visor_memory_used_ratio", ratio);
    }
    family(out, "qv_visor_critical_messages_total", "counter",
           "Critical messages by what became of them.");
    out += fmt::format("qv_visor_critical_messages_total{{outcome=\"sent\"}} {}\n",
                       r.crit_sent.load());
    out += fmt::format("qv_visor_critical_messages_total{{outcome=\"suppressed\"}} {}\n",
                       r.crit_suppressed.load());
    out += fmt::format("qv_visor_critical_messages_total{{outcome=\"failed\"}} {}\n",
                       r.crit_failed.load());
    family(out, "qv_visor_index_query_failures_total", "counter",
           "Failed attempts to get the newest build index from the binary server.");
    sample(out, "qv_visor_index_query_failures_total", r.index_query_failures.load());
    family(out, "qv_visor_download_failures_total", "counter",
           "Failed downloads of a node build (the installed binary was kept).");
    sample(out, "qv_visor_download_failures_total", r.download_failures.load());
    return out;
}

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
    return fmt::format("node pid {}, active_binary_height {}, n_restarts {}, health: {}", pid,
                       r.active_binary_height.load(), r.n_restarts.load(),
                       verdict_text(r.verdict.load()));
}

Result<void> write_atomically(const std::string& path, std::string_view text) {
    // The staged name ends in ".tmp", not ".prom", so that the exporter never reads it half
    // written; the figures are rewritten every loop, so they need not reach the disk.
    return fu::write_atomically(path, text, {.mode = 0644, .durable = false});
}

void write_metrics_file() {
    const char* path = std::getenv(metrics_file_env.data());
    if (path == nullptr || path[0] == '\0') return;
    static std::mutex mutex;
    static std::string last_error;
    const std::lock_guard lock(mutex);
    const auto written = write_atomically(path, render());
    if (written) {
        last_error.clear();
    } else if (written.error().msg != last_error) {
        last_error = written.error().msg;
        lu::warn("could not write the metrics file", {named("error", last_error)});
    }
}

}  // namespace base::metrics
