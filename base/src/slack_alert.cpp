// The only translation unit that includes Beast: it is slow to compile, so it stays out of
// every header.
#include "slack_alert.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include "retry.hpp"

namespace base::slack {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

std::chrono::steady_clock::duration secs_dur(double secs) {
    const double clamped = std::clamp(secs, 0.001, 3600.0);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(clamped));
}

std::string where(const ChatEndpoint& ep) {
    return "https://" + ep.host_header() + ep.target();
}

Result<ssl::context> make_tls_context() {
    try {
        ssl::context ctx(ssl::context::tls_client);
        // Trust is the system's (or $SSL_CERT_FILE's); nothing here turns verification off.
        ctx.set_default_verify_paths();
        ctx.set_verify_mode(ssl::verify_peer);
        return ctx;
    } catch (const std::exception& e) {
        return err(wrap(fmt::format("slack alert: could not create the TLS client: {}", e.what())));
    }
}

Result<std::vector<std::string>> system_resolve(const std::string& host, const std::string& port) {
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    boost::system::error_code ec;
    const auto results = resolver.resolve(host, port, ec);
    if (ec) return err(ec.message());
    std::vector<std::string> out;
    for (const auto& entry : results) out.push_back(entry.endpoint().address().to_string());
    return out;
}

// A lookup and the attempt waiting for it. The lookup runs on a thread of its own because the
// system's resolver cannot be cancelled: at the limit the attempt goes on without it, and the
// thread finishes alone later.
struct PendingLookup {
    std::mutex mutex;
    std::optional<Result<std::vector<std::string>>> result;
    asio::steady_timer* waiter = nullptr;  // set while the attempt waits
};

asio::awaitable<Result<std::vector<std::string>>> resolve_bounded(
    const ChatEndpoint& ep, const Resolver& resolve, std::chrono::steady_clock::duration limit) {
    auto ex = co_await asio::this_coro::executor;
    auto lookup = std::make_shared<PendingLookup>();
    asio::steady_timer timer(ex, limit);
    lookup->waiter = &timer;
    try {
        std::thread([lookup, ex, resolve, host = ep.host, port = ep.port] {
            auto result = resolve(host, port);
            const std::lock_guard lock(lookup->mutex);
            lookup->result = std::move(result);
            // Wake the attempt on its own thread; once it has stopped waiting, nobody is told.
            if (lookup->waiter != nullptr) {
                asio::post(ex, [lookup] {
                    const std::lock_guard inner(lookup->mutex);
                    if (lookup->waiter != nullptr) lookup->waiter->cancel();
                });
            }
        }).detach();
    } catch (const std::system_error& e) {
        co_return err(fmt::format("{}: resolve could not start: {}", where(ep), e.what()));
    }
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::optional<Result<std::vector<std::string>>> result;
    {
        const std::lock_guard lock(lookup->mutex);
        lookup->waiter = nullptr;
        result = std::move(lookup->result);
    }
    if (!result) co_return err(fmt::format("{}: resolve timed out", where(ep)));
    if (!*result)
        co_return err(fmt::format("{}: resolve failed: {}", where(ep), result->error().msg));
    co_return std::move(**result);
}

// One POST: name resolution, connection, handshake with peer and host-name checks, the
// request, and the head of the answer. Never throws.
asio::awaitable<Result<void>> post_once(ssl::context& ctx, const ChatEndpoint& ep,
                                        const std::string& token, const std::string& body,
                                        PostLimits limits) {
    const auto deadline = std::chrono::steady_clock::now() + secs_dur(limits.total_secs);
    const auto left = [&] {
        const auto rest = deadline - std::chrono::steady_clock::now();
        return std::max<std::chrono::steady_clock::duration>(rest, std::chrono::milliseconds(1));
    };
    const char* stage = "resolve";
    try {
        auto ex = co_await asio::this_coro::executor;

        // Named, not a temporary inside the co_await: the lookup thread takes its own copy.
        const Resolver resolve = limits.resolve ? limits.resolve : Resolver(system_resolve);
        const auto resolve_limit = std::min(secs_dur(limits.connect_secs), left());
        auto resolved = co_await resolve_bounded(ep, resolve, resolve_limit);
        if (!resolved) co_return std::unexpected(resolved.error());
        std::vector<tcp::endpoint> endpoints;
        const auto port = parse_decimal<std::uint16_t>(ep.port).value_or(443);
        for (const std::string& address : *resolved) {
            boost::system::error_code bad;
            const auto ip = asio::ip::make_address(address, bad);
            if (!bad) endpoints.emplace_back(ip, port);
        }
        if (endpoints.empty())
            co_return err(fmt::format("{}: resolve found no address", where(ep)));

        beast::ssl_stream<beast::tcp_stream> stream(ex, ctx);
        if (!is_ip_literal(ep.host) &&
            SSL_set_tlsext_host_name(stream.native_handle(), ep.host.c_str()) != 1) {
            co_return err(fmt::format("{}: could not set the TLS server name", where(ep)));
        }
        stream.set_verify_mode(ssl::verify_peer);
        stream.set_verify_callback(ssl::host_name_verification(ep.host));

        auto& socket = beast::get_lowest_layer(stream);
        stage = "connect";
        socket.expires_after(std::min(secs_dur(limits.connect_secs), left()));
        co_await socket.async_connect(endpoints, asio::use_awaitable);

        socket.expires_after(left());
        stage = "TLS handshake";
        co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);

        http::request<http::string_body> req{http::verb::post, ep.target(), 11};
        req.set(http::field::host, ep.host_header());
        req.set(http::field::authorization, token);
        req.set(http::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();
        stage = "write";
        co_await http::async_write(stream, req, asio::use_awaitable);

        // Any answer is a delivery: only its head is parsed, status and body are not looked at.
        // The body is never read, so its announced size is no reason to fail (Beast's default
        // limit would refuse a head announcing more than 8 MB, and the alert be posted again).
        stage = "read";
        beast::flat_buffer buffer;
        http::response_parser<http::empty_body> parser;
        parser.body_limit(boost::none);
        co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);

        // No TLS close_notify exchange: the answer is in, and a slow peer must not hold us.
        boost::system::error_code ignored;
        socket.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return Result<void>{};
    } catch (const boost::system::system_error& e) {
        co_return err(fmt::format("{}: {} failed: {}", where(ep), stage, e.code().message()));
    } catch (const std::exception& e) {
        co_return err(fmt::format("{}: {} failed: {}", where(ep), stage, e.what()));
    }
}

}  // namespace

std::string ChatEndpoint::host_header() const {
    const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return port == "443" ? name : name + ":" + port;
}

Result<ChatEndpoint> parse_chat_url(std::string_view url) {
    const auto bad = [&](std::string_view why) {
        return err(wrap(fmt::format("chat URL {:?}: {}", url, why)));
    };
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return bad("only https:// is accepted");
    std::string_view rest = url.substr(scheme.size());
    if (rest.find_first_of("?#") != std::string_view::npos)
        return bad("a query or fragment is not accepted");

    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
    if (authority.find('@') != std::string_view::npos)
        return bad("user information is not accepted");

    ChatEndpoint ep;
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return bad("unclosed [ in the host");
        ep.host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) return bad("junk after the host");
            port = after.substr(1);
            if (port.empty()) return bad("empty port");
        }
    } else {
        const std::size_t colon = authority.find(':');
        ep.host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return bad("empty port");
        }
    }
    if (ep.host.empty()) return bad("no host");
    if (ep.host.find_first_of(" \t\r\n/\\") != std::string::npos) return bad("bad host");
    if (!port.empty()) {
        const auto value = parse_decimal<std::uint16_t>(port);
        if (!value && value.error() != DecimalError::too_large) return bad("port is not a number");
        if (!value || *value == 0) return bad("port out of range");
        ep.port = std::to_string(*value);
    }
    while (path.ends_with('/')) path.remove_suffix(1);
    if (path.find_first_of(" \t\r\n") != std::string_view::npos) return bad("bad path");
    ep.path_prefix = path;
    return ep;
}

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // The byte just past the cut tells whether a character straddles it; a character is at
    // most four bytes, so at most three continuation bytes are given back.
    std::size_t cut = max_bytes;
    while (cut > 0 && max_bytes - cut < 3 && is_continuation(text[cut])) --cut;
    if (is_continuation(text[cut])) cut = max_bytes;  // not UTF-8 here anyway
    return text.substr(0, cut);
}

std::string replace_invalid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto bad = invalid_utf8_at(text);
        if (!bad) {
            out.append(text);
            break;
        }
        out.append(text.substr(0, *bad));
        out.append("\xEF\xBF\xBD");
        text.remove_prefix(*bad + 1);
    }
    return out;
}

std::string alert_body(std::string_view channel, std::string_view text) {
    // Replaced before the cut: a replacement is three bytes, so replacing after it would post
    // up to three times the limit.
    const std::string valid = replace_invalid_utf8(text);
    const std::string fenced = "```" + std::string(cut_utf8(valid, max_alert_bytes)) + "```";
    nlohmann::ordered_json inner;
    inner["type"] = "mrkdwn";
    inner["text"] = fenced;
    nlohmann::ordered_json block;
    block["type"] = "section";
    block["text"] = std::move(inner);
    nlohmann::ordered_json body;
    body["channel"] = std::string(channel);
    body["blocks"] = nlohmann::ordered_json::array({std::move(block)});
    // Paths and messages may hold bytes that are not UTF-8: replace them, never throw.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<void> send_alert(std::string_view url, const std::string& token, std::string_view channel,
                        std::string_view text, const std::vector<double>& pauses,
                        PostLimits limits) {
    auto ep = parse_chat_url(url);
    if (!ep) return std::unexpected(ep.error());
    auto ctx = make_tls_context();
    if (!ctx) return std::unexpected(ctx.error());
    const std::string body = alert_body(channel, text);

    return run_on_new_runtime(false, [&]() -> asio::awaitable<Result<void>> {
        try {
            co_return co_await async_sleep_retry(
                "slack alert", pauses, [&] { return post_once(*ctx, *ep, token, body, limits); });
        } catch (const std::exception& e) {
            co_return err(wrap(fmt::format("slack alert: {}", e.what())));
        }
    });
}

}  // namespace base::slack
