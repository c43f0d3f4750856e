#include "binary_update.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fu.hpp"
#include "log/handle.hpp"
#include "lu.hpp"
#include "metrics.hpp"
#include "retry.hpp"
#include "secrets.hpp"
#include "shell.hpp"
#include "visor_config.hpp"

namespace net_utils {

namespace {
using base::shell_quote;

// A hung server must not stall the loop: connect and total limits for the index, a low-speed
// abort for the binary (a large download on a slow link may legitimately take long).
constexpr std::string_view k_index_curl =
    "curl --silent --show-error --fail --connect-timeout 5 --max-time 15";
constexpr std::string_view k_binary_curl =
    "curl --silent --show-error --fail --connect-timeout 10 --speed-limit 1024 --speed-time 30";

std::string chain_named(base::QvChain chain) {
    return fmt::format("[chain: {}]", base::to_text(chain));
}

base::Result<std::uint64_t> query_index(const std::string& url) {
    auto out = base::Shell::from_cmd(fmt::format("{} {}", k_index_curl, shell_quote(url))).output();
    if (!out) return std::unexpected(out.error());
    return parse_index(*out);
}

void remove_quietly(const std::string& path) {
    std::remove(path.c_str());
}
}  // namespace

std::string binary_server_base() {
    const auto& remote = base::api_secrets().visor_remote;
    return remote ? *remote : std::string(k_default_binary_server);
}

base::Result<std::uint64_t> parse_index(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t value = 0;
    bool ok = !digits.empty();
    for (const char c : digits) {
        if (c < '0' || c > '9' || __builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
            ok = false;
            break;
        }
    }
    if (!ok) return base::err(fmt::format("not a build index: {:?}", text));
    return value;
}

std::uint64_t latest_remote_binary_index(base::QvChain chain) {
    const std::string url = fmt::format("{}/{}/active", binary_server_base(), base::to_text(chain));
    auto index = base::sleep_retry("latest_remote_binary_index",
                                   std::vector<double>{1.0, 2.0, 4.0, 8.0, 16.0}, [&] {
                                       auto got = query_index(url);
                                       if (!got) base::metrics::index_query_failed();
                                       return got;
                                   });
    if (index) base::metrics::remote_binary_height(*index);
    if (!index) throw_msg(fmt::format("could not get remote binary index: {}", index.error().msg));
    return *index;
}

boost::asio::awaitable<std::uint64_t> download_binary(base::QvChain chain,
                                                      std::uint64_t prev_downloaded_index) {
    base::lu::warn(
        "downloading new qv-node binary",
        {chain_named(chain), base::named("prev_downloaded_index", prev_downloaded_index)});
    std::uint64_t index = 0;
    for (;;) {
        index = latest_remote_binary_index(chain);
        base::log::upkeep();
        if (index >= prev_downloaded_index) break;
        co_await base::async_sleep(3.0);
    }

    const std::string url =
        fmt::format("{}/{}/{}/qv-node", binary_server_base(), base::to_text(chain), index);
    const std::string install_path = exe_dir_file("qv-node");
    // Beside the installed binary, so that the final rename stays on one file system.
    const std::string download_path = install_path + ".download";
    remove_quietly(download_path);

    auto fetched = base::Shell::from_cmd(fmt::format("{} --output {} {}", k_binary_curl,
                                                     shell_quote(download_path), shell_quote(url)))
                       .wait_retry_allow_fail("shell::wait_retry_allow_fail");
    if (!fetched) {
        remove_quietly(download_path);
        base::metrics::download_failed();
        throw_msg(
            fmt::format("download of qv-node build {} failed, the installed binary was kept: {}",
                        index, fetched.error().msg));
    }
    base::Shell::from_cmd("chmod +x " + shell_quote(download_path)).wait_retry();
    auto version = base::Shell::from_cmd(shell_quote(download_path) + " --version").output();
    if (!version) {
        remove_quietly(download_path);
        base::metrics::download_failed();
        throw_msg(
            fmt::format("downloaded qv-node build {} failed its version check, the installed "
                        "binary was kept: {}",
                        index, version.error().msg));
    }
    if (std::rename(download_path.c_str(), install_path.c_str()) != 0) {
        const std::string error = std::strerror(errno);
        remove_quietly(download_path);
        base::metrics::download_failed();
        throw_msg(fmt::format(
            "could not install qv-node build {}, the installed binary was kept: {}", index, error));
    }
    co_return index;
}

}  // namespace net_utils
