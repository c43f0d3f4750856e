/*
 * Keeps qv-node current: it asks the binary server for the chain's build index at "/active", paces
 * those asks through ServerPacing while the server fails, and stages new builds. download_binary
 * picks an index no lower than the build in use, fetches it beside the installed binary, checks
 * the published checksum and signature, then checks the file itself, and returns a StagedBuild.
 * Every failure goes through report_failure, which moves the pacing forward before it logs the
 * warning and the critical message. Metrics record each failed query and each failed update step,
 * by kind.
 */
#include "binary_update.hpp"

#include <cstdio>

#include "build_check.hpp"
#include "crit_msg.hpp"
#include "log/handle.hpp"
#include "lu.hpp"
#include "metrics.hpp"
#include "release_check.hpp"
#include "retry.hpp"
#include "secrets.hpp"
#include "settings.hpp"
#include "visor_config.hpp"

namespace net_utils {

namespace {

using Clock = std::chrono::steady_clock;

// A server answering an index lower than the build in use is asked again this many times.
constexpr int k_lower_index_tries = 10;

std::string chain_named(base::QvChain chain) {
    return fmt::format("[chain: {}]", base::to_text(chain));
}

// Fetches the raw answer with curl, then parses it as a decimal index. `first` is passed through
// to curl_index_answer unchanged.
base::Result<std::uint64_t> query_index(const std::string& url, bool first = false) {
    const auto answer = curl_index_answer(url, first);
    if (!answer) return std::unexpected(answer.error());
    return parse_index(*answer);
}

void remove_quietly(const std::string& path) {
    // The return value is ignored: a missing file is the usual case.
    std::remove(path.c_str());
}

void report_failure(std::string_view what, const std::vector<std::string>& named,
                    ServerPacing& pacing) {
    // failed must run before pause_secs is read so the message shows the new pause: after the
    // first failure, the line reads [next_try_secs: 60].
    pacing.failed(Clock::now());
    std::vector<std::string> all = named;
    all.push_back(fmt::format("[next_try_secs: {:.0f}]", pacing.pause_secs()));
    // A console line on every chain; on production chains the critical message as well.
    base::lu::warn(what, all);
    base::crit_msg(fmt::format("{} @@ {} @@ {}\n", base::short_cmd(), what, base::join(all, " @ ")),
                   __FILE__, __LINE__);
}

}  // namespace

std::string binary_server_base() {
    const auto& remote = base::api_secrets().visor_remote;
    return remote ? *remote : std::string(k_default_binary_server);
}

void ServerPacing::failed(Clock::time_point now) {
    // The first failure after good standing sets the pause to 60 s, and each later one doubles it
    // up to 600: 60, 120, 240, 480, 600, 600.
    pause_ = degraded_ ? std::min(pause_ * 2.0, max_pause_secs) : first_pause_secs;
    degraded_ = true;
    next_try_ =
        now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pause_));
}

void ServerPacing::answered() {
    degraded_ = false;
    // next_try_ is left as it is; may_ask ignores it once degraded_ is false.
    pause_ = 0.0;
}

// A single attempt with no pacing. Success also updates the remote height metric.
base::Result<std::uint64_t> first_remote_binary_index(base::QvChain chain) {
    const std::string url = fmt::format("{}/{}/active", binary_server_base(), base::to_text(chain));
    auto got = query_index(url, true);
    if (!got) {
        base::metrics::index_query_failed();
        return got;
    }
    base::metrics::remote_binary_height(*got);
    return got;
}

base::Result<std::uint64_t> query_index_round(base::QvChain chain,
                                              const std::vector<double>& pauses) {
    const std::string url = fmt::format("{}/{}/active", binary_server_base(), base::to_text(chain));
    // Each failed attempt counts in the metrics, not just the last one. An empty pause list means
    // a single attempt.
    return base::sleep_retry("latest_remote_binary_index", pauses, [&] {
        auto got = query_index(url);
        if (!got) base::metrics::index_query_failed();
        return got;
    });
}

std::optional<std::uint64_t> latest_remote_binary_index(base::QvChain chain, ServerPacing& pacing) {
    // Returns without any request while a degraded pacing still says wait.
    if (!pacing.may_ask(Clock::now())) return std::nullopt;
    // In good standing a round of six attempts; while the server fails, one attempt per ask.
    const std::vector<double> pauses =
        pacing.degraded() ? std::vector<double>{} : std::vector<double>{1.0, 2.0, 4.0, 8.0, 16.0};
    auto index = query_index_round(chain, pauses);
    if (!index) {
        report_failure("could not get remote binary index",
                       {chain_named(chain), base::named("error", index.error().msg)}, pacing);
        return std::nullopt;
    }
    pacing.answered();
    base::metrics::remote_binary_height(*index);
    return *index;
}

// On success, nothing is installed here: the staged file is left for install_binary.
boost::asio::awaitable<std::optional<StagedBuild>> download_binary(
    base::QvChain chain, std::uint64_t prev_downloaded_index, ServerPacing& pacing,
    DownloadTick tick) {
    base::lu::warn(
        "downloading new qv-node binary",
        {chain_named(chain), base::named("prev_downloaded_index", prev_downloaded_index)});
    // Captures chain and pacing by reference. It counts a download failure, then reports it, which
    // also moves the pacing forward.
    const auto failed = [&](std::optional<std::uint64_t> index, const std::string& reason) {
        std::vector<std::string> named{chain_named(chain)};
        if (index) named.push_back(base::named("index", *index));
        named.push_back(base::named("error", reason));
        base::metrics::download_failed();
        report_failure("could not download qv-node", named, pacing);
    };

    std::uint64_t index = 0;
    for (int tries = 0;; ++tries) {
        auto asked = query_index_round(chain, {});
        base::log::upkeep();
        if (!asked) {
            base::metrics::update_failed(base::metrics::UpdateFailure::Download);
            failed(std::nullopt, asked.error().msg);
            co_return std::nullopt;
        }
        index = *asked;
        // An index equal to the one in use is accepted.
        if (index >= prev_downloaded_index) break;
        // The running node is not checked meanwhile: the wait for the server is bounded.
        if (tries + 1 == k_lower_index_tries) {
            base::metrics::update_failed(base::metrics::UpdateFailure::Download);
            failed(index,
                   fmt::format("the server answers index {}, lower than the build in use", index));
            co_return std::nullopt;
        }
        co_await base::async_sleep(3.0);
    }

    const std::string url =
        fmt::format("{}/{}/{}/qv-node", binary_server_base(), base::to_text(chain), index);
    // Beside the installed binary, so that the final rename stays on one file system.
    const std::string download_path = exe_dir_file("qv-node") + ".download";
    // Clears a partial file left by an earlier failed run before the fetch writes to the same
    // path.
    remove_quietly(download_path);

    const std::optional<std::string> fetch_failed = fetch_build(url, download_path, index, tick);
    if (fetch_failed) base::metrics::update_failed(base::metrics::UpdateFailure::Download);
    // Each step runs only when the previous one passed; otherwise the earlier error is carried
    // forward. So checked holds the first failure in order: fetch, published checks, then the
    // build itself.
    base::Result<std::optional<std::string>> verified =
        !fetch_failed ? check_published(url, download_path) : base::err(*fetch_failed);
    auto checked = verified ? check_build(download_path) : std::unexpected(verified.error());
    // The version-check metric counts only when the published checks passed and check_build then
    // failed.
    if (verified && !checked)
        base::metrics::update_failed(base::metrics::UpdateFailure::VersionCheck);
    // The digest the install records: the one checked against the server's when it published
    // one.
    base::Result<std::string> digest = base::err("");
    // When no checksum was published, the digest is computed from the downloaded file. A hashing
    // error fails the whole download on the next line.
    if (checked)
        digest =
            *verified ? base::Result<std::string>(**verified) : base::sha256_file(download_path);
    if (checked && !digest) checked = std::unexpected(digest.error());
    // Any failure removes the file so that no unchecked build stays next to the installed one.
    if (!checked) {
        remove_quietly(download_path);
        failed(index, checked.error().msg);
        co_return std::nullopt;
    }
    std::vector<std::string> named{chain_named(chain), base::named("index", index)};
    if (*verified) named.push_back(fmt::format("[sha256: {}]", **verified));
    if (base::settings().release && base::settings().release->key_path)
        named.push_back("[signature: verified]");
    // The "verified" line is logged only when a checksum or signature entry was added to the two
    // base entries.
    if (named.size() > 2) base::lu::warn("qv-node build verified", named);
    co_return StagedBuild{index, download_path, *digest};
}

}  // namespace net_utils
