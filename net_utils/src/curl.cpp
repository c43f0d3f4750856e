#include "curl.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cctype>

#include "diag.hpp"
#include "release_check.hpp"

namespace net_utils {

namespace {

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
// The longest a build index answer may be: more is not a build index.
constexpr std::size_t k_index_answer_cap = 64;
// What curl says on its standard error is quoted in failure texts; more is not read.
constexpr std::size_t k_curl_err_cap = 4096;
// The response headers of a download, read for the announced size; more are dropped.
constexpr std::size_t k_headers_cap = 64 << 10;
// curl's exit code when a file is larger than its max-filesize.
constexpr int k_curl_filesize_exceeded = 63;

std::string cut(std::string_view text) {
    return base::cut_chars(text, base::max_quoted_chars);
}

base::SpawnOptions curl_spawn() {
    base::SpawnOptions spawn;
    spawn.argv = {"curl", "--config", "-"};
    spawn.search_path = true;
    return spawn;
}

}  // namespace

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

base::Result<std::uint64_t> parse_index(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    const auto value = base::parse_decimal<std::uint64_t>(digits);
    if (!value) return base::err(fmt::format("not a build index: {}", base::diag(cut(text))));
    return *value;
}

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

base::Result<std::string> curl_index_answer(const std::string& url, bool first) {
    const auto config = curl_config(url, first ? k_first_index_options : k_index_options);
    if (!config) return std::unexpected(config.error());
    base::RunOptions run;
    run.stdin_data = *config;
    run.out_cap = k_index_answer_cap;
    run.err_cap = k_curl_err_cap;
    run.deadline_secs = first ? k_first_index_deadline_secs : k_index_deadline_secs;
    const auto res = base::run_program(curl_spawn(), run);
    if (!res) return base::err(fmt::format("curl {}: {}", redact_url(url), res.error().msg));
    if (res->out_overflow)
        return base::err(fmt::format("not a build index: the answer of {} is longer than {} bytes",
                                     redact_url(url), k_index_answer_cap));
    if (!res->ok())
        return base::err(fmt::format("curl {}: {}: {}", redact_url(url), res->describe(run),
                                     cut(base::trim(res->err))));
    return std::string(base::trim(res->out));
}

base::Result<std::optional<std::string>> curl_published(const std::string& url,
                                                        std::string_view what) {
    const auto config = curl_config(url, k_published_options);
    if (!config) return std::unexpected(config.error());
    base::RunOptions run;
    run.stdin_data = *config;
    run.out_cap = base::k_published_body_cap;
    run.err_cap = k_curl_err_cap;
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

double download_deadline_secs(double max_secs) {
    return max_secs + k_download_grace_secs;
}

base::Result<CurlDownload> curl_download(const std::string& url, const std::string& path,
                                         double max_secs, std::uint64_t max_filesize,
                                         const DownloadWatch& watch) {
    const auto output = curl_quoted(path);
    if (!output) return std::unexpected(output.error());
    // 0 would mean no limit to curl.
    const auto config =
        curl_config(url, fmt::format("{}max-time = {:.0f}\nmax-filesize = {}\ndump-header = \"-\"\n"
                                     "output = {}\n",
                                     k_binary_options, max_secs,
                                     std::max<std::uint64_t>(1, max_filesize), *output));
    if (!config) return std::unexpected(config.error());
    base::RunOptions run;
    run.stdin_data = *config;
    run.out_cap = k_headers_cap;
    run.out_cap_ends = false;
    run.err_cap = k_curl_err_cap;
    run.deadline_secs = download_deadline_secs(max_secs);
    if (watch) run.progress = [&](const base::RunResult& so_far) { return watch(so_far.out); };
    const auto res = base::run_program(curl_spawn(), run);
    if (!res) return base::err("curl: " + res.error().msg);
    const bool too_large =
        WIFEXITED(res->wait_status) && WEXITSTATUS(res->wait_status) == k_curl_filesize_exceeded;
    return CurlDownload{*res, too_large};
}

}  // namespace net_utils
