#include "child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "abci_state.hpp"
#include "adopted.hpp"
#include "async_sleep_retry.hpp"
#include "crit_msg.hpp"
#include "diag.hpp"
#include "dirs.hpp"
#include "fu.hpp"
#include "health.hpp"
#include "io.hpp"
#include "line_count.hpp"
#include "log/handle.hpp"
#include "lu.hpp"
#include "metrics.hpp"
#include "pidfd.hpp"
#include "prune.hpp"
#include "retry.hpp"
#include "run.hpp"
#include "sd_notify.hpp"
#include "shell.hpp"
#include "spawn.hpp"
#include "system.hpp"

namespace net_utils {

namespace {

// A destructor gives a node that refuses SIGKILL this long, then leaves it.
constexpr double k_release_kill_secs = 5.0;
// A kill refused this long is raised as a critical message.
constexpr double k_kill_alert_secs = 60.0;

std::string exit_text(const ExitStatus& status) {
    return base::end_text(status.signaled, status.code);
}

// The node now running, for the orderly stop on another thread; 0 when there is none.
std::atomic<pid_t> g_node_pid{0};

// A system error in its diagnostic form.
std::string os_error_diag(int code) {
    return fmt::format("Os {{ code: {}, message: {:?} }}", code, base::errno_text(code));
}

// One spawn attempt. A file that cannot be created (no inodes left, a file system remounted
// read-only) fails this pass only: the next pass names a new file, and the trouble may be gone.
base::Result<ChildProcess> spawn_attempt(const std::string& binary_path,
                                         const std::vector<std::string>& args,
                                         const std::string& err_fln) {
    base::UniqueFd err_fd;
    do {
        err_fd.reset(::open(err_fln.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    } while (!err_fd.valid() && errno == EINTR);
    if (!err_fd.valid()) return base::err("visor restart file error: " + os_error_diag(errno));
    return ChildProcess::spawn(binary_path, args, err_fd.get());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ChildProcess

base::Result<ChildProcess> ChildProcess::spawn(const std::string& path,
                                               const std::vector<std::string>& args,
                                               int stderr_fd) {
    base::SpawnOptions options;
    options.argv.reserve(args.size() + 1);
    options.argv.push_back(path);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stderr_fd = stderr_fd;
    // The node keeps running when the visor dies; the next visor takes it over.
    options.die_with_parent = false;
    const auto pid = base::spawn_clean(options);
    if (!pid) return base::err(fmt::format("posix_spawn {:?}: {}", path, pid.error().msg));
    // The child cannot have been collected by anybody yet, so the pid still names it here.
    return ChildProcess(*pid, base::UniqueFd(base::pidfd_open(*pid)));
}

ChildProcess ChildProcess::take_over(pid_t pid) {
    return ChildProcess(pid, base::UniqueFd(base::pidfd_open(pid)));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      status_(std::exchange(other.status_, std::nullopt)),
      collected_(std::exchange(other.collected_, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        status_ = std::exchange(other.status_, std::nullopt);
        collected_ = std::exchange(other.collected_, false);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    release();
}

void ChildProcess::release() {
    // A destructor never waits for ever: a node that cannot be signalled is left behind, and
    // collected by pid once it ends.
    if (pid_ > 0 && !collected_ && !kill_and_collect(k_release_kill_secs)) base::disown(pid_);
    pidfd_.reset();
    pid_ = -1;
    status_.reset();
    collected_ = false;
}

base::Result<bool> ChildProcess::wait_exit(bool block) {
    if (status_) return true;
    // WNOWAIT: the exit is seen, the process stays uncollected.
    const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    siginfo_t info{};
    int rc = 0;
    do {
        rc = pidfd_.valid() ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, flags)
                            : ::waitid(P_PID, static_cast<id_t>(pid_), &info, flags);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return base::err(fmt::format("waitid pid {}: {}", pid_, os_error_diag(errno)));
    if (info.si_pid == 0) return false;
    const bool signaled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    status_ = ExitStatus{signaled, info.si_status};
    return true;
}

base::Result<bool> ChildProcess::poll_exit() {
    return wait_exit(false);
}

base::Result<void> ChildProcess::kill_and_collect(double give_up_secs,
                                                  const std::function<void(int)>& on_refused) {
    if (collected_) return {};
    const auto status = base::kill_and_collect(pid_, give_up_secs, on_refused);
    if (!status) return std::unexpected(status.error());
    // An exit already seen keeps the status seen then; the raw status says the same.
    if (!status_)
        status_ = WIFSIGNALED(*status) ? ExitStatus{true, WTERMSIG(*status)}
                                       : ExitStatus{false, WEXITSTATUS(*status)};
    collected_ = true;
    return {};
}

// ---------------------------------------------------------------------------------------------
// VisorChild

struct VisorChild::Current {
    Current(std::string fln, ChildProcess p)
        : err_fln(std::move(fln)), process(std::move(p)), err_lines(err_fln) {}
    std::string err_fln;
    ChildProcess process;
    base::fu::AppendedLines err_lines;
};

void write_metrics() {
    base::metrics::write_metrics_file(base::settings().metrics_file);
}

void report_state() {
    base::sd::notify_status(base::metrics::status_line());
    write_metrics();
}

std::string child_err_fln(std::string_view pelt_dir, std::uint64_t active_binary_height,
                          base::Time now) {
    // The day directory lies 20 days ahead, so that its name says when it may be cleared away.
    return fmt::format("{}/data/visor_child_stderr/{}/{}/{}", pelt_dir,
                       now.plus_secs(std::int64_t{20} * 86400).format("%Y%m%d"),
                       active_binary_height, now.format("%Y-%m-%dT%H:%M:%SZ"));
}

VisorChild::VisorChild() : start_time_(base::Time::now()) {}

VisorChild::~VisorChild() = default;

const ChildProcess* VisorChild::process() const {
    return current_ ? &current_->process : nullptr;
}

std::optional<std::string> VisorChild::err_fln() const {
    if (!current_) return std::nullopt;
    return current_->err_fln;
}

std::string VisorChild::status() const {
    const std::string err_fln = current_ ? current_->err_fln : std::string();
    const std::vector<std::string> items{
        base::named("start_time", start_time_),
        base::named("n_restarts", n_restarts_),
        base::named("err_fln", err_fln),
    };
    return fmt::format("{} @@ child status @@ {}\n", base::short_cmd(), base::join(items, " @ "));
}

void VisorChild::log_status() {
    std::string status_text = status();
    if (status_text != last_status_) {
        base::lu::warn(status_text);
        last_status_ = std::move(status_text);
    }
    if (current_) {
        base::log::upkeep();
        // The figure itself is not needed; counting only what was appended keeps the cost of
        // an iteration flat however large the stream grows.
        (void)current_->err_lines.update();
    }
}

double stop_grace_secs() {
    return base::settings().stop_grace_secs;
}

base::metrics::StartReason start_reason_of(const std::optional<ExitStatus>& ended, bool had_node,
                                           const HealthVerdict& verdict) {
    using base::metrics::StartReason;
    if (!had_node) return StartReason::First;
    // The same order as the console line that explains the restart.
    if (ended) return StartReason::Dead;
    if (verdict.child_stuck) return StartReason::Stuck;
    if (verdict.child_low_memory) return StartReason::LowMemory;
    return StartReason::Dead;
}

pid_t running_node_pid() {
    return g_node_pid.load();
}

std::uint64_t VisorChild::kill(Stop how) {
    // Only a healthy node is stopped gently, and only to make way for a new build.
    if (how == Stop::gently) start_reason_ = base::metrics::StartReason::Update;
    if (current_) {
        ChildProcess& process = current_->process;
        std::string stopped_by = "SIGKILL";
        if (process.poll_exit().value_or(true)) {
            stopped_by = "nothing, it had ended";
        } else if (how == Stop::gently) {
            const double grace = stop_grace_secs();
            stopped_by = base::stop_gently(process.pid(), grace) == base::GentleStop::killed
                             ? fmt::format("SIGKILL after SIGTERM and {:.0f} s", grace)
                             : "SIGTERM";
        }
        const auto started = std::chrono::steady_clock::now();
        bool said = false;
        bool alerted = false;
        const auto refused = [&](int error) {
            const double secs =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            const std::vector<std::string> named{base::named("pid", process.pid()),
                                                 base::named("error", base::os_error(error))};
            if (!said) base::lu::warn("could not kill the node, retrying every second", named);
            said = true;
            if (!alerted && secs >= k_kill_alert_secs) {
                alerted = true;
                base::crit_msg(fmt::format("{} @@ could not kill the node for a minute @@ {}\n",
                                           base::short_cmd(), base::join(named, " @ ")),
                               __FILE__, __LINE__);
            }
        };
        const auto killed =
            process.kill_and_collect(std::numeric_limits<double>::infinity(), refused);
        if (!killed) base::fatal_plain("visor child kill wait failed: " + killed.error().msg);
        end_node();
        g_node_pid = 0;
        const auto& exit = process.exit_status();
        base::lu::warn("the node ended",
                       {base::named("pid", process.pid()), base::named("stopped_by", stopped_by),
                        base::named("exit", exit ? exit_text(*exit) : std::string("unknown"))});
    }
    if (n_restarts_ == std::numeric_limits<std::uint64_t>::max())
        base::fatal_plain("visor child n_restarts overflow");
    ++n_restarts_;
    if (current_) {
        base::metrics::node_stopped(n_restarts_);
        report_state();
    }
    return n_restarts_;
}

std::optional<NodeBookkeeping> VisorChild::bookkeeping() const {
    if (!current_) return std::nullopt;
    return NodeBookkeeping{current_->process.pid(),  current_->err_fln,  start_time_, start_mono_,
                           progress_.last_advance(), progress_.highest()};
}

void VisorChild::take_over(const NodeBookkeeping& node, std::uint64_t n_restarts,
                           std::uint64_t active_binary_height) {
    current_ = std::make_unique<Current>(node.err_fln, ChildProcess::take_over(node.pid));
    g_node_pid = node.pid;
    base::set_files_in_use({node.err_fln});
    n_restarts_ = n_restarts;
    start_time_ = node.start_time;
    start_mono_ = node.start_mono;
    progress_.restore(node.highest_consensus_time, node.last_advance);
    base::metrics::node_started(node.pid, start_time_, n_restarts_, active_binary_height);
}

bool VisorChild::running() {
    if (!current_) return false;
    const bool exited = expect_r(current_->process.poll_exit(), current_->err_fln);
    return !exited;
}

void VisorChild::end_node() {
    if (!current_) return;
    const auto collected = current_->process.kill_and_collect(k_release_kill_secs);
    if (!collected) base::fatal_plain("visor child kill wait failed: " + collected.error().msg);
    if (const auto& exit = current_->process.exit_status())
        base::metrics::node_ended(exit->signaled, exit->code);
    // What the node started and left behind outside its group (a daemon in a session of its
    // own, a helper whose parent died) has re-parented to the visor, its child subreaper: it is
    // provably the node's and ends with it. Nothing the visor did not start is touched (this
    // replaces "pkill run-client", which reached every run-client of the host).
    (void)base::end_adopted(2.0);
}

std::expected<void, VersionCheckFailure> check_version(const std::string& binary_path,
                                                       double deadline_secs) {
    base::SpawnOptions spawn;
    spawn.argv = {binary_path, "--version"};
    base::RunOptions run;
    run.deadline_secs = deadline_secs;
    run.out_cap = 64 << 10;
    const auto res = base::run_program(spawn, run);
    if (!res) {
        // A file that is no program to run stays so; a start the system refused for want of
        // processes or memory may work at the next pass.
        struct stat st {};
        const bool runnable = ::stat(binary_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                              ::access(binary_path.c_str(), X_OK) == 0;
        return std::unexpected(VersionCheckFailure{
            fmt::format("{} --version: {}", binary_path, res.error().msg), runnable});
    }
    if (!res->ok()) {
        // No answer in time, or an end by a signal (a loaded host, the OOM killer), says
        // nothing about the build; an exit status does.
        const bool passing = res->timed_out || WIFSIGNALED(res->wait_status);
        return std::unexpected(VersionCheckFailure{
            fmt::format("{} --version: {}, stderr: {}", binary_path, res->describe(run),
                        base::diag(base::cut_chars(res->err, base::max_quoted_chars))),
            passing});
    }
    return {};
}

base::Result<void> version_gate(const std::string& binary_path, double deadline_secs) {
    const auto checked = check_version(binary_path, deadline_secs);
    if (!checked) return base::err(checked.error().reason);
    return {};
}

boost::asio::awaitable<base::Result<void>> VisorChild::spawn(std::string binary_path,
                                                             std::vector<std::string> args,
                                                             std::uint64_t active_binary_height) {
    // A check that could not run fails this pass, which starts no unchecked binary; a build
    // that ran and refused stops the visor, since no restart mends it.
    if (const auto checked = check_version(binary_path); !checked) {
        if (checked.error().passing)
            co_return base::err("the version check could not run: " + checked.error().reason);
        const base::Result<void> version_gate = base::err(checked.error().reason);
        (void)expect_r(version_gate, binary_path);
    }

    base::log::upkeep();
    const std::string err_fln =
        child_err_fln(base::pelt_dir(), active_binary_height, base::Time::now());
    std::error_code dirs_error;
    std::filesystem::create_directories(std::filesystem::path(err_fln).parent_path(), dirs_error);
    if (dirs_error)
        co_return base::err(fmt::format("could not create the error-stream directory of {:?}: {}",
                                        err_fln, dirs_error.message()));

    // A node of an earlier pass of this restart died within its first five seconds: it and what
    // it left behind go before the stray check.
    end_node();
    const std::string binary_name = base::fu::basename(binary_path);
    assert_no_matching_procs({binary_name});

    // A start the system refuses (a build that is not a program, a missing execute bit) is
    // reported by the pass, which tries again later.
    auto process = spawn_attempt(binary_path, args, err_fln);
    if (!process) co_return std::unexpected(process.error());

    assert_single_proc(binary_name, false);
    current_ = std::make_unique<Current>(err_fln, std::move(*process));
    g_node_pid = current_->process.pid();
    // The configuration-error check reads this stream until the next spawn replaces it.
    base::set_files_in_use({err_fln});
    start_time_ = base::Time::now();
    start_mono_ = std::chrono::steady_clock::now();
    progress_.node_started(start_mono_);
    co_return base::Result<void>{};
}

bool VisorChild::should_restart() {
    return should_restart_at(0.0);
}

bool VisorChild::should_restart_at(double shift_secs) {
    using Mono = std::chrono::steady_clock;
    const auto state = read_abci_state();
    const std::optional<base::Time> consensus_time =
        state ? std::optional(state->consensus_time) : std::nullopt;
    const bool child_running = running();
    const base::Time now = base::Time::now().plus_secs(static_cast<std::int64_t>(shift_secs));
    const Mono::time_point mono = Mono::now() + std::chrono::duration_cast<Mono::duration>(
                                                    std::chrono::duration<double>(shift_secs));
    const auto secs = [](Mono::duration d) { return std::chrono::duration<double>(d).count(); };

    progress_.observe(consensus_time, mono);
    const double since_progress = progress_.secs_since_advance(mono);
    const double memory_usage = host_memory_usage();
    const HealthVerdict verdict =
        judge_health({child_running, secs(mono - start_mono_), since_progress, memory_usage});
    base::metrics::health_checked(
        child_running, verdict.child_stuck, verdict.child_low_memory, consensus_time, now,
        host_memory_used_ratio().value_or(std::numeric_limits<double>::quiet_NaN()),
        state ? std::optional(state->height) : std::nullopt);
    if (!verdict.restart) return false;
    start_reason_ = current_ ? start_reason_of(current_->process.exit_status(), true, verdict)
                             : start_reason_of(std::nullopt, false, verdict);

    // Restarting a node that refuses its configuration would only repeat the refusal.
    if (!child_running) stop_on_config_error();

    say_why(verdict, memory_usage, consensus_time, now, since_progress);
    if (verdict.alert)
        base::crit_msg(bad_state_text(verdict, memory_usage, child_running, status()), __FILE__,
                       __LINE__);
    return true;
}

void VisorChild::say_why(const HealthVerdict& verdict, double memory_usage,
                         const std::optional<base::Time>& consensus_time, const base::Time& now,
                         double secs_since_progress) const {
    // The very first start is no restart: there is nothing to explain.
    if (!current_) return;
    std::vector<std::string> named;
    const auto& exit = current_->process.exit_status();
    if (exit) {
        named = {base::named("reason", "dead"), base::named("exit", exit_text(*exit))};
    } else if (verdict.child_stuck) {
        named = {base::named("reason", "stuck"),
                 base::named("secs_since_progress", std::llround(secs_since_progress))};
        if (consensus_time)
            named.push_back(
                base::named("consensus_age_secs", now.unix_secs() - consensus_time->unix_secs()));
    }
    if (verdict.child_low_memory) {
        if (named.empty()) named.push_back(base::named("reason", "low memory"));
        named.push_back(base::named("memory_usage", Shown{plain_decimal(memory_usage)}));
    }
    if (named.empty()) named.push_back(base::named("reason", "not running"));
    named.push_back(base::named("pid", current_->process.pid()));
    base::lu::warn("the node needs a restart", named);
}

void VisorChild::stop_on_config_error() {
    if (current_ && error_stream_has_config_error(current_->err_fln))
        base::fatal_plain("child has configuration error " + status());
}

boost::asio::awaitable<void> VisorChild::restart(std::string binary_path,
                                                 std::vector<std::string> args,
                                                 std::uint64_t active_binary_height,
                                                 BetweenPasses between_passes) {
    std::vector<std::string> named;
    const auto name = [&] {
        named = {
            base::named("active_binary_height", active_binary_height),
            base::named("binary_path", binary_path),
            base::named("args", args),
        };
    };
    name();
    for (;;) {
        base::sd::notify_watchdog();
        base::lu::warn("restarting child", named);
        const auto spawned = co_await spawn(binary_path, args, active_binary_height);
        if (spawned) base::metrics::node_spawned(start_reason_);
        std::vector<std::string> failed = named;
        if (spawned) {
            co_await base::async_sleep(5.0);
            if (running()) {
                base::lu::warn("successfully restarted child", named);
                base::metrics::node_started(current_->process.pid(), start_time_, n_restarts_,
                                            active_binary_height);
                co_return;
            }
            // A node that reports a configuration error and exits at once would otherwise be
            // started again for ever.
            stop_on_config_error();
        } else {
            failed.push_back(base::named("spawn_error", spawned.error().msg));
            // Visible on every chain: on Local a critical message prints nothing.
            base::lu::warn("failed to spawn child, retrying", failed);
        }
        base::crit_msg(fmt::format("{} @@ failed to spawn child, retrying @@ {}\n",
                                   base::short_cmd(), base::join(failed, " @ ")),
                       __FILE__, __LINE__);
        // A crash loop must not go on showing the last node that ran as up.
        base::metrics::node_stopped(n_restarts_);
        report_state();
        co_await base::async_sleep(5.0);
        // A build that dies at once is mended by the next one the server publishes: without
        // this the passes would go on starting the broken one for ever.
        if (between_passes) {
            if (const auto installed = between_passes()) {
                active_binary_height = *installed;
                name();
            }
        }
    }
}

}  // namespace net_utils
