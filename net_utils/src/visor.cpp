#include "visor.hpp"

#include <optional>

#include "abci_state.hpp"
#include "args.hpp"
#include "binary_update.hpp"
#include "c.hpp"
#include "child.hpp"
#include "crit_msg.hpp"
#include "dirs.hpp"
#include "fu.hpp"
#include "log/handle.hpp"
#include "lu.hpp"
#include "metrics.hpp"
#include "retry.hpp"
#include "sd_notify.hpp"
#include "system.hpp"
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
}  // namespace

boost::asio::awaitable<void> visor_main(int argc, char** argv) {
    const VisorArgs args = parse_args_or_exit(argc, argv);
    base::lu::warn("starting visor");
    base::log::backup_logs("visor");
    base::set_aws(std::nullopt, base::AwsType::Trading, base::Exch::BinPerp);
    base::set_d_settings(base::DSettings(base::Ld{base::LdSettings{}}));
    base::log::enable_log(visor_log_settings());
    const QvChain chain = load_visor_config().chain;
    assert_single_proc(base::lu::exe_name(), true);
    base::fu::remove_file_if_exists(data_fln("visor_abci_state"));
    base::set_up(chain, "qv-visor");
    VisorChild child;
    std::uint64_t active_binary_height = 0;

    for (;;) {
        base::sd::notify_watchdog();
        child.log_status();
        std::optional<std::uint64_t> newer_build;
        if (!args.skip_download) {
            const std::uint64_t remote = latest_remote_binary_index(chain);
            if (remote > active_binary_height) newer_build = remote;
        }
        const bool unhealthy = child.should_restart();
        if (newer_build || unhealthy) {
            child.kill();
            if (newer_build)
                active_binary_height = co_await download_binary(chain, active_binary_height);
            co_await child.restart(exe_dir_file("qv-node"), node_args(chain, args.command),
                                   active_binary_height);
            base::sd::notify_ready();
        }
        base::sd::notify_status(base::metrics::status_line());
        base::metrics::write_metrics_file();
        co_await base::async_sleep(k_loop_pause_secs);
    }
}

}  // namespace net_utils
