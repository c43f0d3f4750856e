#pragma once
// Every request to the binary server goes through curl, run here and nowhere else: its options,
// how a URL reaches it without appearing on a command line, and what its answers mean.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "failure.hpp"
#include "run.hpp"

namespace net_utils {

// The URL as it may be shown: a password in it replaced by "***".
std::string redact_url(std::string_view url);

// What curl reads from its standard input for one request: the URL never appears on a command
// line, where every user of the host could read a password in it. An error for a URL that
// cannot be one (a line end or a NUL in it).
base::Result<std::string> curl_config(std::string_view url, std::string_view extra);

// A value as curl's configuration reader takes it back byte for byte: in double quotes, with
// backslash, double quote, tab, line end and carriage return escaped. An error for a NUL, which
// the reader cannot be given.
base::Result<std::string> curl_quoted(std::string_view value);

// What the server's status for a file it may publish beside a build means.
enum class PublishedAnswer { Body, NotPublished, Failed };
// 2xx: the body is the file; 403, 404 and 410 (object stores answer any of them for a key they
// do not hold): none is published; anything else fails the try.
PublishedAnswer published_answer(std::string_view http_code);

// An unsigned 64-bit decimal: optional "+", then digits only.
base::Result<std::uint64_t> parse_index(std::string_view text);

// The size the server announced, from the response headers curl prints as they come (after
// redirections the last response counts).
std::optional<std::uint64_t> content_length(std::string_view headers);

// The build index the server answers at `url`, as text; `first`: the one short attempt made
// before the first start, which waits for nothing longer.
base::Result<std::string> curl_index_answer(const std::string& url, bool first);

// A file the server may publish beside a build (`what`: its checksum, its signature): the body,
// or nothing when the server publishes none.
base::Result<std::optional<std::string>> curl_published(const std::string& url,
                                                        std::string_view what);

// How a build download by curl ended.
struct CurlDownload {
    base::RunResult run;
    // curl refused a build larger than its max-filesize.
    bool too_large = false;
};
// Called about every half second while a download runs, with the response headers so far; a
// reason returned ends the download.
using DownloadWatch = std::function<std::optional<std::string>(std::string_view headers)>;
// Writes `url` to `path`, refusing a build announced larger than `max_filesize` before writing
// a byte of it, within `max_secs` (and a grace beyond, in case curl itself hangs).
base::Result<CurlDownload> curl_download(const std::string& url, const std::string& path,
                                         double max_secs, std::uint64_t max_filesize,
                                         const DownloadWatch& watch);
// The whole time `curl_download` gives curl for `max_secs`.
double download_deadline_secs(double max_secs);

}  // namespace net_utils
