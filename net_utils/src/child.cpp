#include "child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "abci_state.hpp"
#include "async_sleep_retry.hpp"
#include "crit_msg.hpp"
#include "diag.hpp"
#include "dirs.hpp"
#include "fu.hpp"
#include "health.hpp"
#include "log/handle.hpp"
#include "lu.hpp"
#include "metrics.hpp"
#include "retry.hpp"
#include "sd_notify.hpp"
#include "shell.hpp"
#include "system.hpp"
#include "unique_fd.hpp"

extern char** environ;

namespace net_utils {

namespace {

// Through the system calls themselves: the C library's wrappers are not usable from C++ in
// every version. A process descriptor is always close-on-exec.
int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// A system error in its diagnostic form.
std::string os_error_diag(int code) {
    return fmt::format("Os {{ code: {}, message: {:?} }}", code,
                       std::string_view(std::strerror(code)));
}

class SpawnActions {
  public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    posix_spawn_file_actions_t* get() { return ok_ ? &actions_ : nullptr; }

  private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

// One spawn attempt. The error-stream file is reopened by every attempt; a file that cannot be
// opened is a stop, since trying again would not help.
base::Result<ChildProcess> spawn_attempt(const std::string& binary_path,
                                         const std::vector<std::string>& args,
                                         const std::string& err_fln) {
    int fd = -1;
    do {
        fd = ::open(err_fln.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) base::fatal_plain("visor restart file error: " + os_error_diag(errno));
    const base::UniqueFd err_fd(fd);
    return ChildProcess::spawn(binary_path, args, err_fd.get());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ChildProcess

base::Result<ChildProcess> ChildProcess::spawn(const std::string& path,
                                               const std::vector<std::string>& args,
                                               int stderr_fd) {
    SpawnActions actions;
    if (actions.get() == nullptr) return base::err("posix_spawn_file_actions_init failed");
    // Standard error goes to the file; any descriptor of the visor that lacks close-on-exec is
    // closed in the new process all the same.
    if (const int rc = ::posix_spawn_file_actions_adddup2(actions.get(), stderr_fd, STDERR_FILENO);
        rc != 0)
        return base::err(fmt::format("posix_spawn_file_actions_adddup2: {}", std::strerror(rc)));
    if (const int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
        rc != 0)
        return base::err(
            fmt::format("posix_spawn_file_actions_addclosefrom_np: {}", std::strerror(rc)));

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv.data(), environ);
    if (rc != 0) return base::err(fmt::format("posix_spawn {:?}: {}", path, std::strerror(rc)));
    // The child cannot have been collected by anybody yet, so the pid still names it here.
    const int pidfd = pidfd_open(pid);
    return ChildProcess(pid, pidfd);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    release();
}

void ChildProcess::release() {
    if (pid_ > 0 && !status_) (void)kill_and_collect();
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = -1;
    pidfd_ = -1;
    status_.reset();
}

base::Result<bool> ChildProcess::wait(bool block) {
    if (status_) return true;
    const int nohang = block ? 0 : WNOHANG;
    if (pidfd_ >= 0) {
        siginfo_t info{};
        int rc = 0;
        do {
            rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | nohang);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return base::err(fmt::format("waitid pid {}: {}", pid_, os_error_diag(errno)));
        if (info.si_pid == 0) return false;
        const bool signaled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
        status_ = ExitStatus{signaled, info.si_status};
        return true;
    }
    int wstatus = 0;
    pid_t rc = 0;
    do {
        rc = ::waitpid(pid_, &wstatus, nohang);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return base::err(fmt::format("waitpid pid {}: {}", pid_, os_error_diag(errno)));
    if (rc == 0) return false;
    status_ = WIFSIGNALED(wstatus) ? ExitStatus{true, WTERMSIG(wstatus)}
                                   : ExitStatus{false, WEXITSTATUS(wstatus)};
    return true;
}

base::Result<bool> ChildProcess::try_collect() {
    return wait(false);
}

base::Result<void> ChildProcess::kill_and_collect() {
    if (status_) return {};
    for (;;) {
        const int rc = pidfd_ >= 0 ? pidfd_send_signal(pidfd_, SIGKILL) : ::kill(pid_, SIGKILL);
        if (rc == 0) break;
        base::sleep_blocking(1.0);
    }
    const auto waited = wait(true);
    if (!waited) return std::unexpected(waited.error());
    return {};
}

// ---------------------------------------------------------------------------------------------
// VisorChild

struct VisorChild::Current {
    std::string err_fln;
    ChildProcess process;
};

std::string child_err_fln(std::string_view pelt_dir, std::uint64_t active_binary_height,
                          base::Time now) {
    // The day directory lies 20 days ahead, so that its name says when it may be cleared away.
    return fmt::format("{}/data/visor_child_stderr/{}/{}/{}", pelt_dir,
                       now.plus_secs(20 * 86400).format("%Y%m%d"), active_binary_height,
                       now.format("%Y-%m-%dT%H:%M:%SZ"));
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
        // Touches the node's error stream every iteration; the figure itself is not needed.
        (void)base::fu::file_n_lines(current_->err_fln);
    }
}

std::uint64_t VisorChild::kill() {
    if (current_) {
        const auto killed = current_->process.kill_and_collect();
        if (!killed) base::fatal_plain("visor child kill wait failed: " + killed.error().msg);
        // Helper processes of the node do not die with it; finding none is fine.
        (void)base::Shell::from_cmd("pkill run-client").wait();
    }
    if (n_restarts_ == std::numeric_limits<std::uint64_t>::max())
        base::fatal_plain("visor child n_restarts overflow");
    return ++n_restarts_;
}

bool VisorChild::running() {
    if (!current_) return false;
    const bool exited = expect_r(current_->process.try_collect(), current_->err_fln);
    return !exited;
}

boost::asio::awaitable<void> VisorChild::spawn(std::string binary_path,
                                               std::vector<std::string> args,
                                               std::uint64_t active_binary_height) {
    // The path is one shell word whatever characters it holds.
    const std::string version_cmd = base::shell_quote(binary_path) + " --version";
    (void)expect_r(base::Shell::from_cmd(version_cmd).output(), binary_path);

    base::log::upkeep();
    const std::string err_fln =
        child_err_fln(base::pelt_dir(), active_binary_height, base::Time::now());
    base::fu::ensure_parent_dirs(err_fln);

    const std::string binary_name = base::fu::basename(binary_path);
    assert_no_matching_procs({binary_name});

    AsyncSleepRetry retry{[&]() -> boost::asio::awaitable<base::Result<ChildProcess>> {
                              co_return spawn_attempt(binary_path, args, err_fln);
                          },
                          std::string("visor spawn child"), 10, 2.0};
    ChildProcess process = co_await retry.retry();

    assert_single_proc(binary_name, false);
    current_ = std::make_unique<Current>(Current{err_fln, std::move(process)});
    start_time_ = base::Time::now();
}

bool VisorChild::should_restart() {
    return should_restart_at(base::Time::now);
}

bool VisorChild::should_restart_at(const std::function<base::Time()>& clock) {
    const auto state = read_abci_state();
    const base::Time last_consensus_time = state ? state->consensus_time : base::Time();
    const bool child_running = running();
    const base::Time now = clock();
    const double memory_usage = host_memory_usage();
    const HealthVerdict verdict =
        judge_health({child_running, start_time_, last_consensus_time, now, memory_usage});
    base::metrics::health_checked(child_running, verdict.child_stuck, verdict.child_low_memory,
                                  state ? std::optional(last_consensus_time) : std::nullopt, now,
                                  memory_usage);
    if (!verdict.restart) return false;

    // Restarting a node that refuses its configuration would only repeat the refusal.
    if (!child_running && current_ && base::fu::file_exists(current_->err_fln)) {
        const std::string err_text = base::fu::read_file_to_string(current_->err_fln);
        if (err_text.find("CONFIGURATION ERROR") != std::string::npos)
            base::fatal_plain("child has configuration error " + status());
    }

    if (verdict.alert)
        base::crit_msg(bad_state_text(verdict, memory_usage, child_running, status()), __FILE__,
                       __LINE__);
    return true;
}

boost::asio::awaitable<void> VisorChild::restart(std::string binary_path,
                                                 std::vector<std::string> args,
                                                 std::uint64_t active_binary_height) {
    const std::vector<std::string> named{
        base::named("active_binary_height", active_binary_height),
        base::named("binary_path", binary_path),
        base::named("args", args),
    };
    for (;;) {
        base::sd::notify_watchdog();
        base::lu::warn("restarting child", named);
        co_await spawn(binary_path, args, active_binary_height);
        co_await base::async_sleep(5.0);
        if (running()) {
            base::lu::warn("successfully restarted child", named);
            base::metrics::node_started(current_->process.pid(), start_time_, n_restarts_,
                                        active_binary_height);
            co_return;
        }
        base::crit_msg(fmt::format("{} @@ failed to spawn child, retrying @@ {}\n",
                                   base::short_cmd(), base::join(named, " @ ")),
                       __FILE__, __LINE__);
        co_await base::async_sleep(5.0);
    }
}

}  // namespace net_utils
