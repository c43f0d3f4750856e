#pragma once
// Chat alerts: one alert text posted over HTTPS to the chat service's postMessage endpoint,
// tried again over a schedule of pauses. The TLS peer is always verified.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "failure.hpp"

namespace base::slack {

// Bytes of alert text that are posted; the code fence goes around them.
inline constexpr std::size_t max_alert_bytes = 2000;

// Where the chat service listens: "https://host[:port][/prefix]".
struct ChatEndpoint {
    std::string host;  // name or address, without brackets
    std::string port = "443";
    std::string path_prefix;  // empty, or "/prefix" without a trailing "/"

    std::string target() const { return path_prefix + "/api/chat.postMessage"; }
    // The Host header: the port only when it is not the default one.
    std::string host_header() const;
};

Result<ChatEndpoint> parse_chat_url(std::string_view url);

// The longest prefix of at most `max_bytes` bytes that does not split a UTF-8 character.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// {"channel":..,"blocks":[{"type":"section","text":{"type":"mrkdwn","text":"```..```"}}]},
// compact, with invalid UTF-8 replaced and then the text cut to `max_alert_bytes`.
std::string alert_body(std::string_view channel, std::string_view text);

// The addresses of a host name as text ("127.0.0.1", "::1"), or the resolver's own error.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host,
                                                                const std::string& port)>;

// Bounds of one POST attempt, in seconds: name resolution and connection each get
// `connect_secs`; the whole attempt gets `total_secs`. `resolve` is the system's resolver when
// empty; a lookup still running at its limit is left behind, never waited for.
struct PostLimits {
    double connect_secs = 3.0;
    double total_secs = 8.0;
    Resolver resolve;
};

// Posts the alert: one attempt, then one more after each pause, on a private single-threaded
// runtime driven by the calling thread (which must not be driving a runtime already). Any
// HTTP response counts as delivered. Error texts never carry the token.
Result<void> send_alert(std::string_view url, const std::string& token, std::string_view channel,
                        std::string_view text, const std::vector<double>& pauses,
                        PostLimits limits = {});

}  // namespace base::slack
