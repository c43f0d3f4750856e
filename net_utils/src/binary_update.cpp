#include "binary_update.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "child.hpp"
#include "crit_msg.hpp"
#include "fu.hpp"
#include "installed_build.hpp"
#include "io.hpp"
#include "log/handle.hpp"
#include "lu.hpp"
#include "metrics.hpp"
#include "release_check.hpp"
#include "retry.hpp"
#include "secrets.hpp"
#include "spawn.hpp"
#include "visor_config.hpp"

namespace net_utils {

namespace {

using Clock = std::chrono::steady_clock;

// A hung server must not stall the loop: connect and total limits for the index, a low-speed
// abort and a total limit for the binary. Redirections are followed (a build may live behind a
// content network), over HTTP(S) only.
constexpr std::string_view k_index_options =
    "silent\nshow-error\nfail\nlocation\nmax-redirs = 5\nproto = \"=http,https\"\n"
    "proto-redir = \"=http,https\"\nconnect-timeout = 5\nmax-time = 15\n";
// Before the first start the node waits for the answer: one short attempt only.
constexpr std::string_view k_first_index_options =
    "silent\nshow-error\nfail\nlocation\nmax-redirs = 5\nproto = \"=http,https\"\n"
    "proto-redir = \"=http,https\"\nconnect-timeout = 5\nmax-time = 5\n";
constexpr std::string_view k_binary_options =
    "silent\nshow-error\nfail\nlocation\nmax-redirs = 5\nproto = \"=http,https\"\n"
    "proto-redir = \"=http,https\"\nconnect-timeout = 10\nspeed-limit = 1024\n"
    "speed-time = 30\n";
// Without "fail" a 404 is an answer (nothing published), told apart by the status written out.
constexpr std::string_view k_published_options =
    "silent\nshow-error\nlocation\nmax-redirs = 5\nproto = \"=http,https\"\n"
    "proto-redir = \"=http,https\"\nconnect-timeout = 5\nmax-time = 15\n"
    "write-out = \"%{stderr}HTTP %{http_code}\\n\"\n";
// Our own limit on a curl run beyond its own, in case curl itself hangs.
constexpr double k_index_deadline_secs = 20.0;
constexpr double k_download_grace_secs = 15.0;
constexpr double k_first_index_deadline_secs = 5.0 + 1.0;
// A server answering an index lower than the build in use is asked again this many times.
constexpr int k_lower_index_tries = 10;
constexpr double k_progress_every_secs = 10.0;

std::string chain_named(base::QvChain chain) {
    return fmt::format("[chain: {}]", base::to_text(chain));
}

std::string cut(std::string_view text) {
    return base::cut_chars(text, base::max_quoted_chars);
}

double download_max_secs() {
    return base::settings().download_max_secs;
}

// Free bytes and size of the file system holding `dir`; nothing when it cannot be asked.
struct DiskSpace {
    std::uint64_t free_bytes = 0;
    std::uint64_t fs_bytes = 0;
};
std::optional<DiskSpace> disk_space(const std::string& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
    // f_bavail, not f_bfree: the blocks kept for root are not the node's to use.
    return DiskSpace{static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize,
                     static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize};
}

std::string dir_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// curl's exit code when a file is larger than its max-filesize.
constexpr int k_curl_filesize_exceeded = 63;

base::SpawnOptions curl_spawn() {
    base::SpawnOptions spawn;
    spawn.argv = {"curl", "--config", "-"};
    spawn.search_path = true;
    return spawn;
}

base::Result<std::uint64_t> query_index(const std::string& url,
                                        std::string_view options = k_index_options,
                                        double deadline_secs = k_index_deadline_secs) {
    const auto config = curl_config(url, options);
    if (!config) return std::unexpected(config.error());
    base::RunOptions run;
    run.stdin_data = *config;
    run.out_cap = k_index_answer_cap;
    run.err_cap = 4096;
    run.deadline_secs = deadline_secs;
    const auto res = base::run_program(curl_spawn(), run);
    if (!res) return base::err(fmt::format("curl {}: {}", redact_url(url), res.error().msg));
    if (res->out_overflow)
        return base::err(fmt::format("not a build index: the answer of {} is longer than {} bytes",
                                     redact_url(url), k_index_answer_cap));
    if (!res->ok())
        return base::err(fmt::format("curl {}: {}: {}", redact_url(url), res->describe(run),
                                     cut(base::trim(res->err))));
    return parse_index(base::trim(res->out));
}

void remove_quietly(const std::string& path) {
    std::remove(path.c_str());
}

std::string rate_text(double bytes_per_sec) {
    if (bytes_per_sec >= 1e6) return fmt::format("{:.1f} MB/s", bytes_per_sec / 1e6);
    if (bytes_per_sec >= 1e3) return fmt::format("{:.1f} kB/s", bytes_per_sec / 1e3);
    return fmt::format("{:.0f} B/s", bytes_per_sec);
}

// The size the server announced, from the response headers curl prints as they come (after
// redirections the last response counts).
std::optional<std::uint64_t> content_length(std::string_view headers) {
    std::optional<std::uint64_t> length;
    std::size_t start = 0;
    while (start < headers.size()) {
        const std::size_t end = std::min(headers.find('\n', start), headers.size());
        std::string_view line = base::trim(headers.substr(start, end - start));
        start = end + 1;
        if (line.starts_with("HTTP/")) {
            length.reset();
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name != "content-length") continue;
        if (const auto n = parse_index(base::trim(line.substr(colon + 1)))) length = *n;
    }
    return length;
}

// Reads what is there without waiting, up to `cap` bytes in all.
void read_available(int fd, std::string& sink, std::size_t cap) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sink.append(buf, std::min(static_cast<std::size_t>(n), cap - std::min(cap, sink.size())));
    }
}

struct Fetched {
    bool ok = false;
    std::string error;
};

// One curl run writing `url` to `path`, watched about every half second: progress lines after
// the first ten seconds, `tick` for the caller, and our own deadline beyond curl's.
boost::asio::awaitable<Fetched> fetch(const std::string& url, const std::string& path,
                                      std::uint64_t index, const DownloadTick& tick) {
    const double max_secs = download_max_secs();
    const std::uint64_t cap = base::settings().build_max_bytes;
    const std::string dir = dir_of(path);
    const auto space = disk_space(dir);
    const std::uint64_t margin = space ? free_space_margin(space->fs_bytes) : 0;
    const auto free_now = [&]() -> std::optional<std::uint64_t> {
        const auto now = disk_space(dir);
        if (!now) return std::nullopt;
        return now->free_bytes;
    };
    if (auto refused = download_refusal(
            0, std::nullopt, cap, space ? std::optional(space->free_bytes) : std::nullopt, margin))
        co_return Fetched{false, fmt::format("{} on {}", *refused, dir)};
    // curl refuses a build announced larger than this before writing a byte of it.
    // (0 would mean no limit to curl.)
    const std::uint64_t max_filesize =
        std::max<std::uint64_t>(1, space ? std::min(cap, space->free_bytes - margin) : cap);
    const auto output = curl_quoted(path);
    if (!output) co_return Fetched{false, output.error().msg};
    const auto config =
        curl_config(url, fmt::format("{}max-time = {:.0f}\nmax-filesize = {}\ndump-header = \"-\"\n"
                                     "output = {}\n",
                                     k_binary_options, max_secs, max_filesize, *output));
    if (!config) co_return Fetched{false, config.error().msg};

    int in_fds[2], out_fds[2], err_fds[2];
    if (::pipe2(in_fds, O_CLOEXEC) != 0) co_return Fetched{false, base::os_error(errno)};
    base::UniqueFd in_read(in_fds[0]), in_write(in_fds[1]);
    if (::pipe2(out_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        co_return Fetched{false, base::os_error(errno)};
    base::UniqueFd out_read(out_fds[0]), out_write(out_fds[1]);
    if (::pipe2(err_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        co_return Fetched{false, base::os_error(errno)};
    base::UniqueFd err_read(err_fds[0]), err_write(err_fds[1]);
    // The configuration is far smaller than a pipe's buffer: written whole before curl starts.
    if (!base::write_all(in_write.get(), *config)) co_return Fetched{false, base::os_error(errno)};
    in_write.reset();

    base::SpawnOptions spawn = curl_spawn();
    spawn.stdin_fd = in_read.get();
    spawn.stdout_fd = out_write.get();
    spawn.stderr_fd = err_write.get();
    const auto pid = base::spawn_clean(spawn);
    in_read.reset();
    out_write.reset();
    err_write.reset();
    if (!pid) co_return Fetched{false, "curl: " + pid.error().msg};

    const auto started = Clock::now();
    auto next_report = started + std::chrono::seconds(10);
    bool reported = false;
    std::string headers, errors;
    off_t last_size = 0;
    int status = 0;
    bool timed_out = false;
    std::optional<std::string> refused;
    const auto file_size = [&] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_size : off_t{0};
    };
    // Checked again at the end: a fast transfer of unannounced size may be over before a tick.
    const auto refusal = [&](off_t size) {
        return download_refusal(static_cast<std::uint64_t>(size), content_length(headers), cap,
                                free_now(), margin);
    };
    for (;;) {
        co_await base::async_sleep(0.5);
        read_available(out_read.get(), headers, 64 << 10);
        read_available(err_read.get(), errors, 4096);
        const off_t size = file_size();
        if (tick) tick(size > last_size);
        last_size = size;
        if (base::has_exited(*pid, false).value_or(true)) break;
        if (!refused && (refused = refusal(size))) ::kill(-*pid, SIGKILL);
        const auto now = Clock::now();
        const double secs = std::chrono::duration<double>(now - started).count();
        if (secs > max_secs + k_download_grace_secs && !timed_out) {
            timed_out = true;
            ::kill(-*pid, SIGKILL);
        }
        if (now >= next_report) {
            next_report += std::chrono::seconds(static_cast<int>(k_progress_every_secs));
            reported = true;
            std::vector<std::string> named{base::named("index", index),
                                           base::named("received_bytes", size)};
            if (const auto total = content_length(headers))
                named.push_back(base::named("total_bytes", *total));
            named.push_back(fmt::format("[rate: {}]", rate_text(static_cast<double>(size) / secs)));
            base::lu::warn("qv-node download in progress", named);
        }
    }
    // Whatever curl left in its group goes before curl is collected.
    const auto collected = base::collect(*pid);
    if (collected) status = *collected;
    read_available(out_read.get(), headers, 64 << 10);
    read_available(err_read.get(), errors, 4096);
    last_size = file_size();
    if (!refused) refused = refusal(last_size);
    if (!refused && WIFEXITED(status) && WEXITSTATUS(status) == k_curl_filesize_exceeded)
        refused = fmt::format("the build is larger than the {} bytes it may take", max_filesize);
    const double secs = std::chrono::duration<double>(Clock::now() - started).count();
    if (reported)
        base::lu::warn("qv-node download ended",
                       {base::named("index", index), base::named("received_bytes", last_size),
                        fmt::format("[secs: {:.1f}]", secs)});
    if (!collected)
        co_return Fetched{false,
                          fmt::format("curl {}: {}", redact_url(url), collected.error().msg)};
    if (refused && refused->starts_with("not enough free space"))
        co_return Fetched{false, fmt::format("{} on {}", *refused, dir)};
    if (refused) co_return Fetched{false, *refused};
    if (timed_out)
        co_return Fetched{false, fmt::format("curl {}: no end after {:.0f} s", redact_url(url),
                                             max_secs + k_download_grace_secs)};
    if (status != 0)
        co_return Fetched{
            false, fmt::format("curl {}: {}: {}", redact_url(url), base::wait_status_text(status),
                               cut(base::trim(errors)))};
    co_return Fetched{true, {}};
}

// A file the server may publish beside a build (its checksum, its signature): the body, or
// nothing when the server publishes none.
base::Result<std::optional<std::string>> fetch_published(const std::string& url,
                                                         std::string_view what) {
    const auto config = curl_config(url, k_published_options);
    if (!config) return std::unexpected(config.error());
    base::RunOptions run;
    run.stdin_data = *config;
    run.out_cap = base::k_published_body_cap;
    run.err_cap = 4096;
    run.deadline_secs = k_index_deadline_secs;
    const auto res = base::run_program(curl_spawn(), run);
    if (!res) return base::err(fmt::format("curl {}: {}", redact_url(url), res.error().msg));
    // More than a checksum or signature can be, whatever the status: a page in its place.
    if (res->out_overflow)
        return base::err(fmt::format(
            "published {} ({}) is more than {} bytes, not a {}: {:?} [...]", what, redact_url(url),
            base::k_published_body_cap, what, cut(res->out.substr(0, 200))));
    const std::string_view errors = base::trim(res->err);
    const std::size_t last = errors.rfind("HTTP ");
    const std::string_view code =
        last == std::string_view::npos ? std::string_view() : base::trim(errors.substr(last + 5));
    if (res->ok()) {
        switch (published_answer(code)) {
            case PublishedAnswer::Body:
                return std::optional<std::string>(res->out);
            case PublishedAnswer::NotPublished:
                return std::optional<std::string>();
            case PublishedAnswer::Failed:
                break;
        }
    }
    return base::err(
        fmt::format("curl {}: {}: {}", redact_url(url), res->describe(run), cut(errors)));
}

// The checksum and signature the server publishes for a build, checked as the release policy
// asks; the digest when a checksum was checked.
base::Result<std::optional<std::string>> check_published(const std::string& url,
                                                         const std::string& path) {
    const auto& policy = base::settings().release;
    if (!policy) base::metrics::update_failed(base::metrics::UpdateFailure::Checksum);
    if (!policy) return std::unexpected(policy.error());
    const auto sum = fetch_published(url + ".sha256", "checksum");
    if (!sum) base::metrics::update_failed(base::metrics::UpdateFailure::Checksum);
    if (!sum) return std::unexpected(sum.error());
    std::optional<std::string> signature;
    if (policy->key_path) {
        auto sig = fetch_published(url + ".sig", "signature");
        if (!sig) base::metrics::update_failed(base::metrics::UpdateFailure::Signature);
        if (!sig) return std::unexpected(sig.error());
        signature = std::move(*sig);
    }
    if (auto checked = base::check_release(path, *sum, signature, *policy); !checked)
        return std::unexpected(checked.error());
    if (!*sum) return std::optional<std::string>();
    return base::parse_sha256sum(**sum);
}

// What makes a fetched file a build worth installing; the reason when it is not.
base::Result<void> check_build(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return base::err("the download left no file: " + base::os_error(errno));
    if (!S_ISREG(st.st_mode)) return base::err("the download is not a regular file");
    if (st.st_size == 0) return base::err("the download is empty");
    if (::chmod(path.c_str(), (st.st_mode & 07777) | 0111) != 0)
        return base::err("chmod +x: " + base::os_error(errno));
    return version_gate(path);
}

void report_failure(std::string_view what, const std::vector<std::string>& named,
                    ServerPacing& pacing) {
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

std::string redact_url(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t auth_start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t auth_end = std::min(url.find_first_of("/?#", auth_start), url.size());
    const std::size_t at = url.substr(0, auth_end).rfind('@');
    if (at == std::string_view::npos || at < auth_start) return std::string(url);
    const std::size_t colon = url.substr(auth_start, at - auth_start).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    return fmt::format("{}***{}", url.substr(0, auth_start + colon + 1), url.substr(at));
}

base::Result<std::string> curl_quoted(std::string_view value) {
    std::string quoted = "\"";
    for (const char c : value) {
        switch (c) {
            case '\0':
                return base::err(fmt::format("curl cannot be given a value with a NUL: {}",
                                             base::diag(cut(value))));
            case '\\':
            case '"':
                quoted += '\\';
                quoted += c;
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            default:
                quoted += c;
        }
    }
    return quoted + '"';
}

base::Result<std::string> curl_config(std::string_view url, std::string_view extra) {
    // Quoting would carry them, but a URL with a line end or a NUL is not one.
    if (url.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
        return base::err(fmt::format("not a URL: {}", base::diag(cut(redact_url(url)))));
    const auto quoted = curl_quoted(url);
    if (!quoted) return std::unexpected(quoted.error());
    return fmt::format("url = {}\n{}", *quoted, extra);
}

PublishedAnswer published_answer(std::string_view http_code) {
    if (http_code == "403" || http_code == "404" || http_code == "410")
        return PublishedAnswer::NotPublished;
    if (http_code.size() == 3 && http_code.starts_with('2')) return PublishedAnswer::Body;
    return PublishedAnswer::Failed;
}

std::uint64_t free_space_margin(std::uint64_t fs_bytes) {
    return std::min(k_free_space_margin_max, fs_bytes / 20);
}

std::optional<std::string> download_refusal(std::uint64_t received,
                                            std::optional<std::uint64_t> total, std::uint64_t cap,
                                            std::optional<std::uint64_t> free_bytes,
                                            std::uint64_t margin) {
    if (total && *total > cap)
        return fmt::format("the build is {} bytes, more than {} ({} bytes)", *total,
                           k_build_max_bytes_env, cap);
    if (received > cap)
        return fmt::format("the build is more than {} ({} bytes)", k_build_max_bytes_env, cap);
    if (!free_bytes) return std::nullopt;
    const std::uint64_t rest = total ? *total - std::min(received, *total) : 0;
    // Saturating: a rest near 2^64 must not wrap into a small need.
    const std::uint64_t need = rest > UINT64_MAX - margin ? UINT64_MAX : rest + margin;
    if (*free_bytes >= need) return std::nullopt;
    if (total)
        return fmt::format(
            "not enough free space for a build of {} bytes: {} bytes free, {} more to come, {} "
            "kept free for the node",
            *total, *free_bytes, rest, margin);
    return fmt::format(
        "not enough free space: {} bytes free after {} bytes of the build, {} kept "
        "free for the node",
        *free_bytes, received, margin);
}

base::Result<std::uint64_t> parse_index(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    const auto value = base::parse_decimal<std::uint64_t>(digits);
    if (!value) return base::err(fmt::format("not a build index: {}", base::diag(cut(text))));
    return *value;
}

void ServerPacing::failed(Clock::time_point now) {
    pause_ = degraded_ ? std::min(pause_ * 2.0, max_pause_secs) : first_pause_secs;
    degraded_ = true;
    next_try_ =
        now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pause_));
}

void ServerPacing::answered() {
    degraded_ = false;
    pause_ = 0.0;
}

base::Result<std::uint64_t> first_remote_binary_index(base::QvChain chain) {
    const std::string url = fmt::format("{}/{}/active", binary_server_base(), base::to_text(chain));
    auto got = query_index(url, k_first_index_options, k_first_index_deadline_secs);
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
    return base::sleep_retry("latest_remote_binary_index", pauses, [&] {
        auto got = query_index(url);
        if (!got) base::metrics::index_query_failed();
        return got;
    });
}

std::optional<std::uint64_t> latest_remote_binary_index(base::QvChain chain, ServerPacing& pacing) {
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

boost::asio::awaitable<std::optional<StagedBuild>> download_binary(
    base::QvChain chain, std::uint64_t prev_downloaded_index, ServerPacing& pacing,
    DownloadTick tick) {
    base::lu::warn(
        "downloading new qv-node binary",
        {chain_named(chain), base::named("prev_downloaded_index", prev_downloaded_index)});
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
    remove_quietly(download_path);

    const Fetched fetched = co_await fetch(url, download_path, index, tick);
    if (!fetched.ok) base::metrics::update_failed(base::metrics::UpdateFailure::Download);
    base::Result<std::optional<std::string>> verified =
        fetched.ok ? check_published(url, download_path) : base::err(fetched.error);
    auto checked = verified ? check_build(download_path) : std::unexpected(verified.error());
    if (verified && !checked)
        base::metrics::update_failed(base::metrics::UpdateFailure::VersionCheck);
    // The digest the install records: the one checked against the server's when it published
    // one.
    base::Result<std::string> digest = base::err("");
    if (checked)
        digest =
            *verified ? base::Result<std::string>(**verified) : base::sha256_file(download_path);
    if (checked && !digest) checked = std::unexpected(digest.error());
    if (!checked) {
        remove_quietly(download_path);
        failed(index, checked.error().msg);
        co_return std::nullopt;
    }
    std::vector<std::string> named{chain_named(chain), base::named("index", index)};
    if (*verified) named.push_back(fmt::format("[sha256: {}]", **verified));
    if (base::settings().release && base::settings().release->key_path)
        named.push_back("[signature: verified]");
    if (named.size() > 2) base::lu::warn("qv-node build verified", named);
    co_return StagedBuild{index, download_path, *digest};
}

base::Result<void> install_binary(const StagedBuild& build,
                                  const std::optional<std::string>& installed_sha256) {
    const std::string install_path = exe_dir_file("qv-node");
    // The build in use stays at hand for a rollback by hand; a link, so that there is never a
    // moment without a qv-node. The same bytes again would only push the previous build out.
    const std::string prev_path = install_path + ".prev";
    struct stat st {};
    const bool installed = ::stat(install_path.c_str(), &st) == 0;
    std::optional<std::string> digest = installed_sha256;
    if (installed && !digest)
        if (auto hashed = base::sha256_file(install_path)) digest = std::move(*hashed);
    if (installed && digest != build.sha256) {
        remove_quietly(prev_path);
        if (::link(install_path.c_str(), prev_path.c_str()) != 0)
            base::lu::warn(
                "could not keep the previous build",
                {base::named("path", prev_path), base::named("error", base::os_error(errno))});
    }
    if (std::rename(build.path.c_str(), install_path.c_str()) != 0) {
        const std::string error = base::os_error(errno);
        remove_quietly(build.path);
        return base::err(fmt::format("could not install qv-node build {}: {}", build.index, error));
    }
    // Without the record the next start does not know the build and fetches it again.
    if (const auto recorded = record_installed_build(install_path, {build.index, build.sha256});
        !recorded)
        base::lu::warn(
            "could not record the installed build",
            {base::named("index", build.index), base::named("error", recorded.error().msg)});
    return {};
}

}  // namespace net_utils
