#include "binary_update.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qv_test.hpp"
#include "spawn.hpp"

namespace net_utils {
namespace {

namespace fs = std::filesystem;
using qv_test::put;
using qv_test::slurp;

TEST(ParseIndex, UnsignedDecimalOnly) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {"42", 42},
        {"0042", 42},
        {"+42", 42},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},
        {"123456789012345678901", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"4.2", std::nullopt},
        {"1 2", std::nullopt},
        {"42\n", std::nullopt},  // the caller trims the answer first
        {"<html>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = parse_index(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (c.want) {
            EXPECT_EQ(*got, *c.want);
        }
    }
}

TEST(ParseIndex, FailureQuotesTheAnswerCutShort) {
    const auto got = parse_index(std::string(5000, 'x'));
    ASSERT_FALSE(got.has_value());
    EXPECT_LT(got.error().msg.size(), 400u) << got.error().msg;
    EXPECT_NE(got.error().msg.find("[...]"), std::string::npos);
}

TEST(RedactUrl, PasswordsNeverShown) {
    struct Case {
        const char* url;
        const char* want;
    };
    const Case cases[] = {
        {"https://deploy:s3cret@host/x", "https://deploy:***@host/x"},
        {"https://deploy:s3cret@host", "https://deploy:***@host"},
        {"https://deploy:p@ss:w0rd@host:8443/a@b", "https://deploy:***@host:8443/a@b"},
        {"https://deploy@host/x", "https://deploy@host/x"},
        {"https://host/x?user=a:b@c", "https://host/x?user=a:b@c"},
        {"http://127.0.0.1:9/x", "http://127.0.0.1:9/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.want) << c.url;
}

TEST(CurlConfig, UrlQuotedForTheConfigReader) {
    EXPECT_EQ(*curl_config("http://h/a\"b\\c", "fail\n"), "url = \"http://h/a\\\"b\\\\c\"\nfail\n");
    // A line end would start a new option of the reader's.
    const auto bad = curl_config("http://u:secret@h/x\noutput = \"/etc/passwd\"", "");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().msg.find("secret"), std::string::npos) << bad.error().msg;
}

// Each value read back by curl itself: a file:// download whose output path holds the bytes
// that curl's configuration reader gives a meaning to.
TEST(CurlQuoted, CurlReadsEveryValueBackByteForByte) {
    const qv_test::TempDir tmp{"curl_quoted_test.XXXXXX"};
    const fs::path root = tmp.path();
    const fs::path src = root / "src";
    put(src, "payload");
    const std::string names[] = {"plain",     "a \"quoted\" name", "back\\slash\\", "tab\there",
                                 "line\nend", "carriage\rreturn",  "ends with \\"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const fs::path dir = root / name;
        fs::create_directories(dir);
        const auto output = curl_quoted((dir / "out").string());
        ASSERT_TRUE(output.has_value()) << output.error().msg;
        const auto config = curl_config("file://" + src.string(), "output = " + *output + "\n");
        ASSERT_TRUE(config.has_value()) << config.error().msg;
        base::SpawnOptions spawn;
        spawn.argv = {"curl", "--silent", "--show-error", "--config", "-"};
        spawn.search_path = true;
        base::RunOptions run;
        run.stdin_data = *config;
        run.deadline_secs = 20;
        const auto res = base::run_program(spawn, run);
        ASSERT_TRUE(res.has_value()) << res.error().msg;
        EXPECT_TRUE(res->ok()) << res->err << *config;
        EXPECT_EQ(slurp(dir / "out"), "payload");
    }
    EXPECT_FALSE(curl_quoted(std::string("a\0b", 3)).has_value());
}

TEST(PublishedAnswer, RefusalsMeanNothingPublished) {
    struct Case {
        const char* code;
        PublishedAnswer want;
    };
    const Case cases[] = {
        {"200", PublishedAnswer::Body},         {"204", PublishedAnswer::Body},
        {"403", PublishedAnswer::NotPublished}, {"404", PublishedAnswer::NotPublished},
        {"410", PublishedAnswer::NotPublished}, {"401", PublishedAnswer::Failed},
        {"500", PublishedAnswer::Failed},       {"503", PublishedAnswer::Failed},
        {"302", PublishedAnswer::Failed},       {"000", PublishedAnswer::Failed},
        {"", PublishedAnswer::Failed},          {"2", PublishedAnswer::Failed},
    };
    for (const auto& c : cases) EXPECT_EQ(published_answer(c.code), c.want) << c.code;
}

TEST(FreeSpaceMargin, OneGibOrFivePercentOfASmallFileSystem) {
    constexpr std::uint64_t gib = std::uint64_t{1} << 30;
    EXPECT_EQ(free_space_margin(0), 0u);
    EXPECT_EQ(free_space_margin(64 << 20), (64u << 20) / 20);
    EXPECT_EQ(free_space_margin(20 * gib - 20), gib - 1);
    EXPECT_EQ(free_space_margin(20 * gib), gib);
    EXPECT_EQ(free_space_margin(4096 * gib), gib);
}

TEST(DownloadRefusal, CapAndFreeSpaceAtTheirBoundaries) {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    const std::uint64_t cap = 100 * mib, margin = 10 * mib;
    struct Case {
        const char* name;
        std::uint64_t received;
        std::optional<std::uint64_t> total, free;
        const char* refusal;  // a piece of the reason, nullptr: goes on
    };
    const Case cases[] = {
        {"before: room for the margin", 0, std::nullopt, margin, nullptr},
        {"before: less than the margin free", 0, std::nullopt, margin - 1, "not enough free"},
        {"announced at the cap", 0, cap, cap + margin, nullptr},
        {"announced above the cap", 0, cap + 1, UINT64_MAX, "more than QV_VISOR_BUILD_MAX_BYTES"},
        {"unannounced, received past the cap", cap + 1, std::nullopt, UINT64_MAX,
         "more than QV_VISOR_BUILD_MAX_BYTES"},
        {"the rest fits with the margin", 20 * mib, 50 * mib, 40 * mib, nullptr},
        {"the rest misses the margin by a byte", 20 * mib, 50 * mib, 40 * mib - 1,
         "not enough free space for a build of 52428800 bytes"},
        {"200 MB announced, 64 MiB free", 0, 200000000, 64 * mib, "200000000"},
        {"unannounced, free fell under the margin", 60 * mib, std::nullopt, margin - 1,
         "after 62914560 bytes"},
        {"more received than announced", 60 * mib, 50 * mib, margin, nullptr},
        {"free space unknown", 0, 90 * mib, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = download_refusal(c.received, c.total, cap, c.free, margin);
        if (c.refusal == nullptr) {
            EXPECT_FALSE(got.has_value()) << *got;
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_NE(got->find(c.refusal), std::string::npos) << *got;
        }
    }
    // A rest near 2^64 plus the margin must not wrap into a small need.
    EXPECT_TRUE(download_refusal(0, UINT64_MAX - 1, UINT64_MAX, UINT64_MAX - 1, margin));
}

TEST(ServerPacing, OneMinuteDoublingToTen) {
    using Clock = ServerPacing::Clock;
    const Clock::time_point t0{};
    ServerPacing p;
    EXPECT_FALSE(p.degraded());
    EXPECT_TRUE(p.may_ask(t0));
    const double want[] = {60, 120, 240, 480, 600, 600};
    Clock::time_point now = t0;
    for (const double pause : want) {
        p.failed(now);
        EXPECT_TRUE(p.degraded());
        EXPECT_EQ(p.pause_secs(), pause);
        const auto due = now + std::chrono::seconds(static_cast<int>(pause));
        EXPECT_FALSE(p.may_ask(due - std::chrono::milliseconds(1)));
        EXPECT_TRUE(p.may_ask(due));
        now = due;
    }
    p.answered();
    EXPECT_FALSE(p.degraded());
    EXPECT_TRUE(p.may_ask(now));
    p.failed(now);
    EXPECT_EQ(p.pause_secs(), 60.0);
}

// The real query against the test binary server on loopback.
class IndexQueryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        fs::create_directories(root_ / "home" / "qv");
        fs::create_directories(root_ / "srv" / "Testnet");
        base::SpawnOptions spawn;
        spawn.argv = {"python3",     std::string(QV_SOURCE_DIR) + "/tests/servers/binary_server.py",
                      "--root",      (root_ / "srv").string(),
                      "--port-file", (root_ / "port").string()};
        spawn.search_path = true;
        auto pid = base::spawn_clean(spawn);
        ASSERT_TRUE(pid.has_value()) << pid.error().msg;
        server_ = *pid;
        ASSERT_TRUE(qv_test::poll_until([&] { return fs::exists(root_ / "port"); }));
        put(root_ / "home" / "qv" / "api_secrets.json",
            fmt::format("{{\"visor_remote\": \"http://127.0.0.1:{}\"}}", slurp(root_ / "port")));
    }
    void TearDown() override {
        if (server_ > 0) {
            ::kill(-server_, SIGKILL);
            ::waitpid(server_, nullptr, 0);
        }
    }
    std::size_t requests() const {
        const std::string log = slurp(root_ / "srv" / "requests.log");
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    }
    const qv_test::TempDir tmp_{"binary_update_test.XXXXXX"};
    const fs::path root_ = tmp_.path();
    pid_t server_ = -1;
};

TEST_F(IndexQueryTest, FailsTwiceThenAnswersAfterItsPauses) {
    put(root_ / "srv" / "Testnet" / "active", "42\n");
    put(root_ / "srv" / "Testnet" / "active.fail", "2");
    const auto start = std::chrono::steady_clock::now();
    const auto got = query_index_round(base::QvChain::Testnet, {1.0, 2.0, 4.0, 8.0, 16.0});
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(got.has_value()) << got.error().msg;
    EXPECT_EQ(*got, 42u);
    EXPECT_EQ(requests(), 3u);
    EXPECT_GE(secs, 3.0);
    EXPECT_LT(secs, 4.0 + 2.0);
}

TEST_F(IndexQueryTest, AnAnswerLongerThanAnIndexIsNotOne) {
    put(root_ / "srv" / "Testnet" / "active", std::string(300 << 10, '7'));
    const auto got = query_index_round(base::QvChain::Testnet, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().msg.find("not a build index"), std::string::npos) << got.error().msg;
    EXPECT_LT(got.error().msg.size(), 600u);
}

}  // namespace
}  // namespace net_utils
