#include "slack_alert.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "chat_sink.hpp"

namespace base::slack {
namespace {

using qv_test::ChatSink;
using qv_test::RefusingPort;
using qv_test::TempDir;
using qv_test::TestCa;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(ParseChatUrl, AcceptsHostPortAndPrefix) {
    struct Case {
        std::string url, host, port, prefix, host_header;
    };
    const std::vector<Case> cases{
        {"https://slack.com", "slack.com", "443", "", "slack.com"},
        {"https://slack.com/", "slack.com", "443", "", "slack.com"},
        {"https://127.0.0.1:8443", "127.0.0.1", "8443", "", "127.0.0.1:8443"},
        {"https://chat.example:443/hooks/", "chat.example", "443", "/hooks", "chat.example"},
        {"https://chat.example/a/b//", "chat.example", "443", "/a/b", "chat.example"},
        {"https://[::1]:9000/x", "::1", "9000", "/x", "[::1]:9000"},
        {"https://[::1]", "::1", "443", "", "[::1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto ep = parse_chat_url(c.url);
        ASSERT_TRUE(ep.has_value()) << ep.error().msg;
        EXPECT_EQ(ep->host, c.host);
        EXPECT_EQ(ep->port, c.port);
        EXPECT_EQ(ep->path_prefix, c.prefix);
        EXPECT_EQ(ep->host_header(), c.host_header);
        EXPECT_EQ(ep->target(), c.prefix + "/api/chat.postMessage");
    }
}

TEST(ParseChatUrl, RefusesWhatCannotBeAVerifiedHttpsEndpoint) {
    for (const std::string url :
         {"http://slack.com", "slack.com", "HTTPS://slack.com", "https://", "https://:8443",
          "https://host:", "https://host:0", "https://host:65536", "https://host:84a3",
          "https://user:pw@host", "https://host/path?q=1", "https://host#frag", "https://[::1:9000",
          "https://[::1]x", "https://ho st"}) {
        SCOPED_TRACE(url);
        const auto ep = parse_chat_url(url);
        ASSERT_FALSE(ep.has_value());
        EXPECT_THAT(ep.error().msg, HasSubstr("chat URL"));
    }
}

TEST(CutUtf8, NeverSplitsACharacter) {
    const std::string e = "\xC3\xA9";             // é, 2 bytes
    const std::string euro = "\xE2\x82\xAC";      // €, 3 bytes
    const std::string grin = "\xF0\x9F\x98\x80";  // 4 bytes
    struct Case {
        std::string name, text;
        std::size_t max;
        std::string want;
    };
    const std::vector<Case> cases{
        {"shorter", "abc", 5, "abc"},
        {"exact", "abcde", 5, "abcde"},
        {"ascii cut", "abcdef", 5, "abcde"},
        {"empty", "", 0, ""},
        {"2-byte ends at cut", "abc" + e, 5, "abc" + e},
        {"2-byte straddles", "abcd" + e, 5, "abcd"},
        {"3-byte after 1 byte", "abcd" + euro, 5, "abcd"},
        {"3-byte after 2 bytes", "abc" + euro, 4, "abc"},
        {"3-byte ends at cut", "ab" + euro + "x", 5, "ab" + euro},
        {"4-byte after 1 byte", "a" + grin, 2, "a"},
        {"4-byte after 2 bytes", "a" + grin, 3, "a"},
        {"4-byte after 3 bytes", "a" + grin, 4, "a"},
        {"4-byte ends at cut", "a" + grin + "b", 5, "a" + grin},
        {"first character straddles", grin, 2, ""},
        // Not UTF-8: a run of continuation bytes longer than any character is cut plainly.
        {"stray continuation bytes", "a\x80\x80\x80\x80\x80", 4, "a\x80\x80\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cut_utf8(c.text, c.max), c.want);
    }
}

TEST(AlertBody, IsCompactJsonWithKeysInOrder) {
    EXPECT_EQ(alert_body("#alerts", "a \"quoted\"\nline\\"),
              R"({"channel":"#alerts","blocks":[{"type":"section","text":{"type":"mrkdwn",)"
              R"("text":"```a \"quoted\"\nline\\```"}}]})");
    EXPECT_EQ(alert_body("", ""),
              R"({"channel":"","blocks":[{"type":"section","text":{"type":"mrkdwn",)"
              R"("text":"``````"}}]})");
}

TEST(AlertBody, PostsAtMost2000BytesOfTextInsideTheFence) {
    struct Case {
        std::string name, text, posted;
    };
    std::string ascii2500;
    for (int i = 0; i < 2500; ++i) ascii2500 += static_cast<char>('a' + i % 26);
    std::string e1250 = "a";
    std::string e999 = "a";
    for (int i = 0; i < 1250; ++i) e1250 += "\xC3\xA9";
    for (int i = 0; i < 999; ++i) e999 += "\xC3\xA9";
    const std::vector<Case> cases{
        {"2500 ascii bytes", ascii2500, ascii2500.substr(0, 2000)},
        {"2000 bytes whole", ascii2500.substr(0, 2000), ascii2500.substr(0, 2000)},
        {"2-byte character across byte 2000", e1250, e999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto body = nlohmann::json::parse(alert_body("#c", c.text));
        EXPECT_EQ(body.at("blocks").at(0).at("text").at("text"), "```" + c.posted + "```");
    }
}

TEST(AlertBody, BytesThatAreNotUtf8AreReplacedNotThrown) {
    const auto body = nlohmann::json::parse(alert_body("#c", "path \xFF\xFE end"));
    EXPECT_EQ(body.at("blocks").at(0).at("text").at("text"),
              "```path \xEF\xBF\xBD\xEF\xBF\xBD end```");
}

// Replacement makes each bad byte three bytes: it comes before the cut, so the cut still holds.
TEST(AlertBody, InvalidBytesAreReplacedBeforeTheCut) {
    struct Case {
        std::string name, text;
        std::size_t replacements;
    };
    const std::vector<Case> cases{
        {"2500 Latin-1 bytes", std::string(2500, '\xE9'), 666},
        {"a stray continuation byte first", "\x80" + std::string(2100, 'a'), 1},
        {"a truncated sequence at the end", std::string(10, 'a') + "\xE2\x82", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto body = nlohmann::json::parse(alert_body("#c", c.text));
        const std::string posted = body.at("blocks").at(0).at("text").at("text");
        ASSERT_GE(posted.size(), 6u);
        const std::string inner = posted.substr(3, posted.size() - 6);
        EXPECT_LE(inner.size(), max_alert_bytes);
        EXPECT_TRUE(valid_utf8(inner));
        std::size_t found = 0;
        for (std::size_t at = inner.find("\xEF\xBF\xBD"); at != std::string::npos;
             at = inner.find("\xEF\xBF\xBD", at + 3))
            ++found;
        EXPECT_EQ(found, c.replacements);
    }
}

// A CA trusted through SSL_CERT_FILE and a sink whose certificate it signed for 127.0.0.1.
class SendAlertTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", ca.ca_pem().c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
    }

    TempDir dir;
    TestCa ca{dir.path(), "trusted"};
    TestCa::Leaf leaf = ca.issue("sink", "IP:127.0.0.1");
    const std::string token = "xoxb-test-token-7f3a";
};

TEST_F(SendAlertTest, PostsTheMessageWithTokenAndJsonBody) {
    ChatSink sink(dir.path(), leaf, {});
    const auto res = send_alert(sink.url(), token, "#qv-alerts", "node stuck", {});
    ASSERT_TRUE(res.has_value()) << res.error().msg;

    const auto requests = sink.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.at("method"), "POST");
    EXPECT_EQ(r.at("path"), "/api/chat.postMessage");
    EXPECT_EQ(ChatSink::header(r, "Authorization"), token);
    EXPECT_EQ(ChatSink::header(r, "content-type"), "application/json");
    EXPECT_EQ(ChatSink::header(r, "Host"), "127.0.0.1:" + std::to_string(sink.port()));
    EXPECT_EQ(r.at("body"),
              R"({"channel":"#qv-alerts","blocks":[{"type":"section","text":{"type":"mrkdwn",)"
              R"("text":"```node stuck```"}}]})");
}

TEST_F(SendAlertTest, UrlPathPrefixGoesBeforeTheEndpoint) {
    ChatSink sink(dir.path(), leaf, {});
    const auto res = send_alert(sink.url() + "/proxy/chat/", token, "#c", "m", {});
    ASSERT_TRUE(res.has_value()) << res.error().msg;
    ASSERT_EQ(sink.requests().size(), 1u);
    EXPECT_EQ(sink.requests()[0].at("path"), "/proxy/chat/api/chat.postMessage");
}

TEST_F(SendAlertTest, AnyAnswerCountsAsDelivered) {
    ChatSink sink(
        dir.path(), leaf,
        {.delay = 0.0, .body = std::string("not json at all"), .status = 200, .body_bytes = 0});
    const auto res = send_alert(sink.url(), token, "#c", "m", {0.0, 0.0});
    ASSERT_TRUE(res.has_value()) << res.error().msg;
    EXPECT_EQ(sink.requests().size(), 1u);  // no retry after a delivered alert
}

// A service that answers with a large body (an error page, a debug dump) has still taken the
// alert: posting it again would repeat it in the channel.
TEST_F(SendAlertTest, LargeAnswerBodyIsDeliveredOnce) {
    ChatSink sink(dir.path(), leaf,
                  {.delay = 0.0, .body = std::nullopt, .status = 200, .body_bytes = 10u << 20});
    const auto res = send_alert(sink.url(), token, "#c", "m", {0.0, 0.0});
    ASSERT_TRUE(res.has_value()) << res.error().msg;
    EXPECT_EQ(sink.requests().size(), 1u);
}

TEST_F(SendAlertTest, MultiByteTextIsCutOnACharacterBoundary) {
    ChatSink sink(dir.path(), leaf, {});
    std::string text = "a";
    for (int i = 0; i < 1250; ++i) text += "\xE2\x82\xAC";  // 3751 bytes
    ASSERT_TRUE(send_alert(sink.url(), token, "#c", text, {}).has_value());
    ASSERT_EQ(sink.requests().size(), 1u);
    const auto body = nlohmann::json::parse(sink.requests()[0].at("body").get<std::string>());
    // 1 + 666 * 3 = 1999 bytes; the 667th euro sign would end at byte 2002.
    std::string want = "```a";
    for (int i = 0; i < 666; ++i) want += "\xE2\x82\xAC";
    EXPECT_EQ(body.at("blocks").at(0).at("text").at("text"), want + "```");
}

// The peer must prove it is 127.0.0.1 with a certificate from a trusted CA; otherwise nothing
// is sent, and the failure text never shows the token.
TEST_F(SendAlertTest, UntrustedPeerGetsNoRequest) {
    const TestCa other(dir.path(), "other");
    struct Case {
        std::string name;
        TestCa::Leaf leaf;
    };
    const std::vector<Case> cases{
        {"signed by an unknown CA", other.issue("stranger", "IP:127.0.0.1")},
        {"issued for another address", ca.issue("elsewhere", "IP:127.0.0.2")},
        {"issued for a name only", ca.issue("named", "DNS:chat.example")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChatSink sink(dir.path(), c.leaf, {});
        const auto res = send_alert(sink.url(), token, "#c", "m", {});
        ASSERT_FALSE(res.has_value());
        EXPECT_THAT(res.error().msg, HasSubstr("TLS handshake failed"));
        EXPECT_THAT(res.error().msg, Not(HasSubstr(token)));
        EXPECT_TRUE(sink.requests().empty());
    }
    // The same sink set-up with the trusted certificate does deliver.
    ChatSink good(dir.path(), leaf, {});
    EXPECT_TRUE(send_alert(good.url(), token, "#c", "m", {}).has_value());
    EXPECT_EQ(good.requests().size(), 1u);
}

TEST_F(SendAlertTest, RefusedConnectionIsRetriedThenGivenUp) {
    const RefusingPort refusing;
    const auto res = send_alert(refusing.url(), token, "#c", "m", {0.0, 0.001, 0.002});
    ASSERT_FALSE(res.has_value());
    EXPECT_THAT(res.error().msg,
                StartsWith(short_cmd() + " @@ async_sleep_retry retried slack alert for sleep "
                                         "times [0.0, 0.001, 0.002] last err "));
    EXPECT_THAT(res.error().msg, HasSubstr("connect failed"));
    EXPECT_THAT(res.error().msg, Not(HasSubstr(token)));
}

TEST_F(SendAlertTest, SlowAnswerIsBoundedByTheAttemptTimeout) {
    ChatSink sink(dir.path(), leaf,
                  {.delay = 10.0, .body = std::nullopt, .status = 200, .body_bytes = 0});
    const auto start = std::chrono::steady_clock::now();
    const auto res = send_alert(sink.url(), token, "#c", "m", {},
                                {.connect_secs = 3.0, .total_secs = 1.0, .resolve = {}});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(res.has_value());
    EXPECT_THAT(res.error().msg, HasSubstr("read failed"));
    EXPECT_EQ(sink.requests().size(), 1u);
    // The sink would answer after 10 s; the attempt must have ended long before that.
    EXPECT_LT(took, std::chrono::seconds(8));
}

// A lookup that fails at once says why, at once; it is not a time-out.
TEST_F(SendAlertTest, FailedLookupReportsTheResolversOwnError) {
    const auto start = std::chrono::steady_clock::now();
    // An empty label: the system's resolver refuses the name without asking any server.
    const auto res = send_alert("https://a..b:1", token, "#c", "m", {},
                                {.connect_secs = 5.0, .total_secs = 8.0, .resolve = {}});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(res.has_value());
    EXPECT_THAT(res.error().msg,
                HasSubstr("https://a..b:1/api/chat.postMessage: resolve failed: "));
    EXPECT_THAT(res.error().msg, Not(HasSubstr("timed out")));
    EXPECT_LT(took, std::chrono::seconds(2));
}

// A resolver that does not answer holds the attempt no longer than its connect limit.
TEST_F(SendAlertTest, SlowLookupIsBoundedByTheConnectLimit) {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto calls = std::make_shared<std::atomic<int>>(0);
    PostLimits limits{.connect_secs = 0.3, .total_secs = 8.0, .resolve = {}};
    limits.resolve = [released, calls](const std::string&,
                                       const std::string&) -> Result<std::vector<std::string>> {
        ++*calls;
        released.wait();
        return err("released");
    };
    const auto start = std::chrono::steady_clock::now();
    const auto res = send_alert("https://chat.example", token, "#c", "m", {0.0}, limits);
    const auto took = std::chrono::steady_clock::now() - start;
    release->set_value();
    // The lookups end once released; their threads hold the last other copies of `calls`.
    limits.resolve = {};
    EXPECT_TRUE(qv_test::poll_until([&] { return calls.use_count() == 1; }));
    ASSERT_FALSE(res.has_value());
    EXPECT_THAT(res.error().msg, HasSubstr("https://chat.example/api/chat.postMessage: resolve "
                                           "timed out"));
    EXPECT_EQ(calls->load(), 2);
    // Two attempts of 0.3 s each, not the lookups' whole lives.
    EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(SendAlertTest, BadUrlFailsWithoutTrying) {
    const auto res = send_alert("http://127.0.0.1:1", token, "#c", "m", {});
    ASSERT_FALSE(res.has_value());
    EXPECT_THAT(res.error().msg, HasSubstr("only https:// is accepted"));
}

}  // namespace
}  // namespace base::slack
