#include "visor.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "abci_state.hpp"
#include "adopted.hpp"
#include "args.hpp"
#include "binary_update.hpp"
#include "c.hpp"
#include "child.hpp"
#include "crit_msg.hpp"
#include "dirs.hpp"
#include "file_lock.hpp"
#include "fu.hpp"
#include "installed_build.hpp"
#include "leftover.hpp"
#include "log/handle.hpp"
#include "lu.hpp"
#include "metrics.hpp"
#include "prune.hpp"
#include "reload.hpp"
#include "retry.hpp"
#include "sd_notify.hpp"
#include "settings.hpp"
#include "spawn.hpp"
#include "system.hpp"
#include "update_worker.hpp"
#include "visor_config.hpp"

namespace net_utils {

namespace {
constexpr double k_loop_pause_secs = 5.0;

base::log::LogSettings visor_log_settings() {
    base::log::LogSettings settings = base::log::default_log_settings();
    settings.level = base::log::Level::Warn;
    settings.err_fln = std::nullopt;
    settings.stdout_fln = std::nullopt;
    settings.log_to_stdout = false;
    settings.file_mb_limit = 100;
    settings.n_overflow_files = 100;
    settings.custom_dir = base::pelt_dir() + "/data/log/visor";
    return settings;
}
bool regular_file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// SIGTERM and SIGINT stop the visor in order: every helper is killed, the node gets
// SIGTERM and its grace period before SIGKILL, a console line says so and one says how the
// node ended, and the visor exits 0. Runs beside the main task, which may be blocked in a
// command meanwhile.
void stop_on_signals(boost::asio::signal_set& signals, std::string download_path) {
    signals.async_wait(
        [download_path = std::move(download_path)](const boost::system::error_code& ec, int sig) {
            if (ec) return;
            const char* abbrev = ::sigabbrev_np(sig);
            base::lu::warn("stopping visor and its node",
                           {fmt::format("[signal: SIG{}]", abbrev != nullptr ? abbrev : "?")});
            // Helpers at once, and nothing new starts; the node may finish what it writes.
            const pid_t node = running_node_pid();
            base::stop_all_groups_but(node);
            if (node > 0) {
                const double grace = stop_grace_secs();
                const base::GentleStop how = base::stop_gently(node, grace);
                base::lu::warn(
                    "the node ended",
                    {base::named("pid", node),
                     base::named("stopped_by",
                                 how == base::GentleStop::killed
                                     ? fmt::format("SIGKILL after SIGTERM and {:.0f} s", grace)
                                     : std::string("SIGTERM"))});
            }
            // What the node and the commands left outside their groups has re-parented to the
            // visor, their child subreaper: it goes too, and the node's group once the node is
            // gone.
            (void)base::end_adopted(2.0, true);
            // A download the stop cut short is no build; this visor's lock makes the file its own.
            std::error_code removed;
            std::filesystem::remove(download_path, removed);
            // The figures left behind must not show a node that is gone as up.
            base::metrics::node_stopped();
            base::metrics::heartbeat();
            report_state();
            // Not exit(): the other threads of the runtime still run, and destructors of
            // process-wide records must not race them.
            ::_exit(0);
        });
}

// One visor per install, proven by the kernel: a second one, whatever its file name, stops
// before it writes or kills anything.
base::FileLock take_visor_lock() {
    const std::string path = base::pelt_dir() + "/visor.lock";
    auto taken = take_or_inherit_lock(path);
    if (!taken)
        base::fatal_plain(
            fmt::format("could not take the visor lock {:?}: {}", path, taken.error().msg));
    if (auto* held = std::get_if<base::FileLock::Held>(&*taken))
        base::fatal_plain(fmt::format(
            "another visor holds the lock {:?} @@ [pid: {}]; this one stops and touches nothing",
            path, held->holder ? std::to_string(*held->holder) : std::string("unknown")));
    return std::move(std::get<base::FileLock>(*taken));
}

}  // namespace

boost::asio::awaitable<void> visor_main(int argc, char** argv) {
    const VisorArgs args = parse_args_or_exit(argc, argv);
    // Before anything that could touch another visor's files or node, and before the stop on
    // signals, which kills what this install's visor started.
    const base::FileLock lock = take_visor_lock();
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::signal_set signals(executor, SIGTERM, SIGINT);
    const std::string download_path = exe_dir_file("qv-node") + ".download";
    stop_on_signals(signals, download_path);
    // SIGHUP reloads the visor; it waits, pending, for the loop's next pause.
    Hangups hangups(executor);
    const bool reloaded = inherited().has_value();
    base::lu::warn("starting visor");
    // Every setting is read and checked here, once; what cannot work is told now, not when it
    // is first needed.
    (void)base::settings();
    base::metrics::visor_started();
    base::log::backup_logs("visor");
    base::set_aws(std::nullopt, base::AwsType::Trading, base::Exch::BinPerp);
    base::set_d_settings(base::DSettings(base::Ld{base::LdSettings{}}));
    base::log::enable_log(visor_log_settings());
    base::prune_files();
    const QvChain chain = load_visor_config().chain;
    assert_single_proc(base::lu::exe_name(), true);
    const std::string binary_path = exe_dir_file("qv-node");
    VisorChild child;
    // What is installed is known before anything is asked: a start whose build is the newest
    // fetches nothing, and every line shows the build from the first one on.
    Installed installed = load_installed(binary_path);
    // After a reload the node runs on, unless what the visor before said of it does not hold.
    const auto handed = take_over_node(child, binary_path, installed.sha256);
    if (handed) {
        installed.index = handed->active_binary_height;
        // A download the reload cut short (or a fetched build not yet installed) is no build.
        if (std::error_code removed; std::filesystem::remove(download_path, removed))
            base::lu::warn("dropped the download the reload cut short",
                           {base::named("path", download_path)});
    }
    const pid_t taken_node = handed && handed->node ? handed->node->pid : 0;
    stop_leftover_nodes(binary_path, base::pelt_dir() + "/data/visor_child_stderr", taken_node);
    if (expect_r(remove_stale_abci_state()) == StaleAbciState::kept)
        base::lu::warn(
            "the node state file's path holds no file, it is left alone and read as "
            "missing",
            {base::named("path", data_fln("visor_abci_state"))});
    base::set_up(chain, "qv-visor");
    const std::vector<std::string> args_now = node_args(chain, args.command);
    if (handed && handed->node && handed->node->args != args_now)
        base::lu::warn(
            "the node's configuration changed, it takes effect at the node's next start",
            {base::named("running_args", handed->node->args), base::named("next_args", args_now)});
    std::optional<std::string> installed_sha256 = installed.sha256;
    std::uint64_t active_binary_height = installed.index.value_or(0);
    base::metrics::active_binary_height(active_binary_height);
    write_metrics();
    // With nothing to start, start-up is over: the service counts as started, so that boot
    // never waits on the binary server, and says what it waits for.
    const std::string waiting_text = "waiting for the binary server: no qv-node build installed";
    if (!regular_file_exists(binary_path)) {
        base::sd::notify_status(waiting_text);
        base::sd::notify_ready();
    }

    // A staged build becomes the installed one; false when it could not be installed.
    const auto install = [&](const StagedBuild& staged) {
        if (const auto done = install_binary(staged, installed_sha256); !done) {
            base::metrics::update_failed(base::metrics::UpdateFailure::Install);
            base::lu::warn("could not install the new build, starting the installed one",
                           {base::named("error", done.error().msg)});
            return false;
        }
        base::metrics::update_installed();
        active_binary_height = staged.index;
        installed_sha256 = staged.sha256;
        base::metrics::active_binary_height(active_binary_height);
        return true;
    };

    std::optional<UpdateWorker> worker;
    if (!args.skip_download) {
        // The node waits for one short question only: a server that is slow, down or has
        // nothing newer never keeps the installed build from running.
        ServerPacing pacing;
        // After a reload the node runs: the worker asks in its own time.
        const auto first = reloaded ? base::Result<std::uint64_t>(active_binary_height)
                                    : first_remote_binary_index(chain);
        if (first && *first > active_binary_height) {
            // A download still receiving bytes is progress, not a stalled start.
            const auto staged = co_await download_binary(
                chain, active_binary_height, pacing,
                [last_report = std::chrono::steady_clock::now()](bool progressed) mutable {
                    if (progressed) base::sd::notify_watchdog();
                    const auto now = std::chrono::steady_clock::now();
                    if (now - last_report >= std::chrono::duration<double>(k_loop_pause_secs)) {
                        last_report = now;
                        report_state();
                    }
                });
            if (staged) (void)install(*staged);
        } else if (!first && regular_file_exists(binary_path)) {
            base::lu::warn("the binary server did not answer, starting the installed build",
                           {fmt::format("[chain: {}]", base::to_text(chain)),
                            base::named("error", first.error().msg)});
        }
        worker.emplace(chain, active_binary_height, pacing, first ? k_loop_pause_secs : 0.0);
    }

    // Between start passes whose node died at once: a newer build the worker fetched meanwhile
    // is installed, so a fixed build replaces a broken one.
    const auto install_between_passes = [&]() -> std::optional<std::uint64_t> {
        // A start pass has been made: the service is up, even while its node keeps dying.
        base::sd::notify_ready();
        const auto staged = worker ? worker->staged() : std::nullopt;
        if (!staged) return std::nullopt;
        const bool done = install(*staged);
        worker->done(active_binary_height);
        if (!done) return std::nullopt;
        return active_binary_height;
    };

    if (reloaded) {
        base::lu::warn("reloaded visor", {base::named("version", base::build_string()),
                                          base::named("node_pid", taken_node)});
        // Ready at once when the node was taken over; else once a start pass has one running.
        base::sd::notify_status(
            fmt::format("reloaded, now running zentrovault-visor {}", base::build_string()));
        if (taken_node != 0) base::sd::notify_ready();
    }

    // SIGHUP: the program file (perhaps replaced by an upgrade) takes over in place.
    const auto reload = [&] {
        base::lu::warn("reloading visor");
        // The new image would stop at a visor.json it cannot read, and the node with it.
        const std::string config_fln = exe_dir_file("visor.json");
        if (const auto config = visor_config_result(config_fln); !config) {
            base::lu::warn("visor.json cannot be read, not reloading",
                           {base::named("error", config.error().msg)});
            return;
        }
        base::sd::notifier().reloading(mono_nanos_now() / 1000);
        const base::Error failed = reexec({.child = &child,
                                           .active_binary_height = active_binary_height,
                                           .installed_sha256 = installed_sha256,
                                           .binary_path = binary_path,
                                           .node_args = args_now},
                                          lock, argv);
        base::lu::warn("could not reload the visor, going on as before",
                       {base::named("error", failed.msg)});
        base::sd::notify_ready();
    };

    bool said_waiting = false;
    for (;;) {
        base::sd::notify_watchdog();
        // What the node's helpers left behind and has ended since (adopted by the visor).
        base::reap_adopted();
        child.log_status();
        // The node first: nothing the server does is waited for here.
        const bool unhealthy = child.should_restart();
        const auto staged = worker ? worker->staged() : std::nullopt;
        const NodeAction action =
            next_node_action({.unhealthy = unhealthy,
                              .binary_exists = regular_file_exists(binary_path),
                              .staged = staged.has_value()});
        if (action.wait) {
            // First start against a server that is down: nothing to start yet.
            if (!said_waiting)
                base::lu::warn("no qv-node build installed yet, waiting for the binary server",
                               {fmt::format("[chain: {}]", base::to_text(chain)),
                                base::named("binary_path", binary_path)});
            said_waiting = true;
        }
        // A healthy node runs until its new build is fetched and checked; only then is it
        // killed and the build installed.
        if (action.restart) {
            said_waiting = false;
            // A healthy node replaced by a new build may finish what it writes.
            child.kill(unhealthy ? VisorChild::Stop::at_once : VisorChild::Stop::gently);
        }
        if (action.install) {
            (void)install(*staged);
            worker->done(active_binary_height);
        }
        if (action.restart) {
            co_await child.restart(binary_path, args_now, active_binary_height,
                                   install_between_passes);
            base::sd::notify_ready();
            report_state();
        }
        if (said_waiting) {
            base::sd::notify_status(waiting_text);
            write_metrics();
        } else {
            report_state();
        }
        if (co_await hangups.pause(k_loop_pause_secs)) reload();
    }
}

}  // namespace net_utils
