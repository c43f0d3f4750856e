#include "curl.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qv_test.hpp"
#include "run.hpp"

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

// The announced size is the last response's: a redirection's own length does not count.
TEST(ContentLength, LastResponseCounts) {
    struct Case {
        const char* name;
        const char* headers;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", 1234},
        {"any case", "HTTP/2 200\r\ncontent-LENGTH:  77 \r\n", 77},
        {"after a redirection",
         "HTTP/1.1 302 Found\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\n"
         "Content-Length: 900\r\n\r\n",
         900},
        {"redirection's length only",
         "HTTP/1.1 302 Found\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\n", std::nullopt},
        {"not a number", "HTTP/1.1 200 OK\r\nContent-Length: lots\r\n", std::nullopt},
        {"none", "HTTP/1.1 200 OK\r\nServer: x\r\n", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(content_length(c.headers), c.want) << c.name;
}

}  // namespace
}  // namespace net_utils
