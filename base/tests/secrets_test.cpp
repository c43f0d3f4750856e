#include "secrets.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fu.hpp"
#include "qv_test.hpp"

namespace fs = std::filesystem;
using qv_test::put;
using testing::AllOf;
using testing::HasSubstr;
using testing::KilledBySignal;
using testing::Not;

namespace {

// A complete host file, comments and all, with every key the record knows.
constexpr std::string_view full_file = R"(# secrets of the host; hand-edited
{
  "slack_key": "Bearer xoxb-1111-SECRETTOKEN",
  "mainnet_slack_channel": "C0MAINNET",   # alerts for mainnet
  "testnet_slack_channel": "C0TESTNET",
  "sandbox_slack_channel": null,
  "visor_remote": "https://binaries.example.net",
  "pager_duty_key": "pd-SECRET-1",
  "eth_chain_to_rpc_provider_to_keys": {
    "Mainnet": {"alchemy": ["alc-SECRET-1", "alc-SECRET-2"], "infura": []},
    "Sepolia": {"infura": ["inf-SECRET-1"]}
  },
  "chain_to_etherscan_ws_urls": {"Mainnet": ["wss://one.example", "wss://two.example"]},
  "etherscan_keys": ["es-SECRET-1"],
  "ip_endpoint": "https://ip.example",
  "ip_main_key": "ipk-SECRET",
  "ip_backup_keys": ["ipb-SECRET-1", "ipb-SECRET-2"],
  "ip_info_main_key": "ipi-SECRET",
  "ip_info_backup_keys": [],
  "zip_and_upload_skip_cp": "skip",
  "onchain_schema": {"BTC,USDT": "V2", "ETH-USDTp,USDC": "V3", "SOL,Drv": "V2"},
  "internal_ips": ["10.0.0.1", "10.0.0.2"],
  "s3_bucket": "bucket-SECRET",
  "s3_daily_prefix": "daily/",
  "b_keys": {"main": "bk-SECRET"},
  "risk_url": "https://risk.example",
  "risk_key": "risk-SECRET",
  "a_key_this_program_does_not_know": {"any": [1, 2]}
}
)";

class SecretsFile : public testing::Test {
  protected:
    base::Result<base::ApiSecrets> load(std::string_view content) {
        const std::string path = dir_ + "/api_secrets.json";
        put(path, content);
        return base::fu::loadp_result<base::ApiSecrets>(path);
    }
    const qv_test::TempDir tmp_{"qv secrets XXXXXX"};
    const std::string dir_ = tmp_.path();
};

TEST_F(SecretsFile, FullHostFileReadsEveryKey) {
    const auto loaded = load(full_file);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().msg;
    const base::ApiSecrets& s = *loaded;
    EXPECT_EQ(s.slack_key, "Bearer xoxb-1111-SECRETTOKEN");
    EXPECT_EQ(s.mainnet_slack_channel, "C0MAINNET");
    EXPECT_EQ(s.testnet_slack_channel, "C0TESTNET");
    EXPECT_EQ(s.sandbox_slack_channel, std::nullopt);
    EXPECT_EQ(s.visor_remote, "https://binaries.example.net");
    ASSERT_TRUE(s.eth_chain_to_rpc_provider_to_keys.has_value());
    EXPECT_EQ(s.eth_chain_to_rpc_provider_to_keys->at("Mainnet").at("alchemy").size(), 2u);
    EXPECT_EQ(s.chain_to_etherscan_ws_urls->at("Mainnet").at(1), "wss://two.example");
    EXPECT_EQ(s.ip_info_backup_keys, std::vector<std::string>{});
    EXPECT_EQ(s.b_keys->at("main"), "bk-SECRET");
    EXPECT_EQ(s.risk_key, "risk-SECRET");
    ASSERT_TRUE(s.onchain_schema.has_value());
    ASSERT_EQ(s.onchain_schema->size(), 3u);
    EXPECT_EQ((*s.onchain_schema)[0].first.text(), "BTC,USDT");
    EXPECT_EQ((*s.onchain_schema)[0].second, base::OnchainSchema::V2);
    EXPECT_EQ((*s.onchain_schema)[1].first.text(), "ETH-USDTp,USDC");
    EXPECT_EQ((*s.onchain_schema)[1].second, base::OnchainSchema::V3);
    EXPECT_EQ((*s.onchain_schema)[2].first.maj, base::esy::Maj::Drv);
}

TEST_F(SecretsFile, ChatKeysOnly) {
    const auto loaded =
        load(R"({"slack_key": "xoxb-SECRET", "testnet_slack_channel": "C0TESTNET"})");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().msg;
    EXPECT_EQ(loaded->slack_key, "xoxb-SECRET");
    EXPECT_EQ(loaded->testnet_slack_channel, "C0TESTNET");
    EXPECT_EQ(loaded->mainnet_slack_channel, std::nullopt);
    EXPECT_EQ(loaded->visor_remote, std::nullopt);
    EXPECT_EQ(loaded->onchain_schema, std::nullopt);
}

TEST_F(SecretsFile, UnreadableFiles) {
    const std::vector<std::pair<const char*, std::string_view>> cases{
        {"not JSON", "{"},
        {"not an object", "[]"},
        {"a number where a text belongs", R"({"slack_key": 5})"},
        {"a map where the binary server belongs", R"({"visor_remote": {"a": "b"}})"},
        {"a key twice", R"({"slack_key": "a", "slack_key": "b"})"},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(load(content).has_value());
    }
    EXPECT_THAT(load(R"({"testnet_slack_channel": ["xoxb-SECRET"]})").error().msg,
                AllOf(HasSubstr("testnet_slack_channel"), Not(HasSubstr("SECRET"))));
}

// The keys this program carries but never uses must not cost it its chat settings.
TEST_F(SecretsFile, UnusedKeysAreReadPastWhateverTheirValue) {
    const std::vector<std::pair<const char*, std::string>> cases{
        {"a map where a list belongs", R"("internal_ips": {"a": "10.0.0.1"})"},
        {"a text where a list belongs", R"("etherscan_keys": "es-1")"},
        {"a list where a map belongs", R"("b_keys": ["a"])"},
        {"a number where a text belongs", R"("risk_key": 7)"},
        {"a symbol without a comma", R"("onchain_schema": {"BTCUSDT": "V2"})"},
        {"an unknown schema version", R"("onchain_schema": {"BTC,USDT": "V4"})"},
        {"a schema list instead of a map", R"("onchain_schema": ["BTC,USDT"])"},
        {"a nested map", R"("eth_chain_to_rpc_provider_to_keys": {"M": {"a": 3}})"},
    };
    for (const auto& [name, member] : cases) {
        SCOPED_TRACE(name);
        const auto loaded = load(R"({"slack_key": "xoxb-SECRET", )" + member + "}");
        ASSERT_TRUE(loaded.has_value()) << loaded.error().msg;
        EXPECT_EQ(loaded->slack_key, "xoxb-SECRET");
    }
    const auto loaded = load(R"({"internal_ips": {"a": "10.0.0.1"}, "etherscan_keys": ["k"]})");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->internal_ips, std::nullopt);
    EXPECT_EQ(loaded->etherscan_keys, std::vector<std::string>{"k"});
}

TEST_F(SecretsFile, MalformedCoinInASymbolStopsTheProcess) {
    EXPECT_EXIT((void)load(R"({"onchain_schema": {"ETH-perp,USDT": "V2"}})"),
                KilledBySignal(SIGABRT),
                HasSubstr("value[..i].parse() -> Err\n[err: esy: Coin::from_s(ETH-perp)"));
}

TEST_F(SecretsFile, DiagnosticFormShowsPresenceOnly) {
    const auto full = load(full_file);
    ASSERT_TRUE(full.has_value());
    const std::string shown = full->diag();
    for (const std::string_view secret :
         {"SECRET", "xoxb", "C0MAINNET", "binaries.example", "10.0.0.1", "BTC", "V2"})
        EXPECT_THAT(shown, Not(HasSubstr(secret)));
    EXPECT_THAT(shown, HasSubstr("slack_key: present"));
    EXPECT_THAT(shown, HasSubstr("sandbox_slack_channel: absent"));
    EXPECT_EQ(base::named("secrets", *full).find("SECRET"), std::string::npos);

    const std::string empty = base::ApiSecrets{}.diag();
    EXPECT_THAT(empty, HasSubstr("slack_key: absent"));
    EXPECT_THAT(empty, HasSubstr("risk_key: absent"));
    EXPECT_THAT(empty, Not(HasSubstr("present")));
}

// The process-wide record, read from the host's top directory once.
class HostSecrets : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(home_ + "/pelt");
        ::setenv("HOME", home_.c_str(), 1);
    }
    const qv_test::TempDir tmp_{"qv secrets XXXXXX"};
    const std::string home_ = tmp_.path();
};

TEST_F(HostSecrets, LoadedOnceFromThePeltDirectory) {
    put(home_ + "/pelt/api_secrets.json", full_file);
    std::vector<const base::ApiSecrets*> seen(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &base::api_secrets(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<const base::ApiSecrets*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(base::api_secrets().visor_remote, "https://binaries.example.net");
    // A change on disk takes effect only at the next start.
    put(home_ + "/pelt/api_secrets.json", "{}");
    EXPECT_EQ(base::api_secrets().slack_key, "Bearer xoxb-1111-SECRETTOKEN");
}

TEST_F(HostSecrets, MissingFileGivesAnEmptyRecord) {
    const base::ApiSecrets& s = base::api_secrets();
    EXPECT_EQ(s.slack_key, std::nullopt);
    EXPECT_EQ(s.mainnet_slack_channel, std::nullopt);
    EXPECT_EQ(s.visor_remote, std::nullopt);
    EXPECT_EQ(s.onchain_schema, std::nullopt);
}

TEST_F(HostSecrets, UnreadableFileGivesAnEmptyRecord) {
    put(home_ + "/pelt/api_secrets.json", R"({"slack_key": "xoxb-SECRET", "visor_remote": 3})");
    EXPECT_EQ(base::api_secrets().slack_key, std::nullopt);
}

// The record is built once per process: each case loads it in a child of its own, with the
// console lines sent where the death-test matcher reads.
void load_in_child() {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    const bool has_key = base::api_secrets().slack_key.has_value();
    std::fflush(stdout);
    std::_Exit(has_key ? 3 : 0);
}

TEST_F(HostSecrets, FileThatCannotBeReadIsToldOnceWithoutValues) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string fln = home_ + "/pelt/api_secrets.json";
    const std::string token = "xoxb-1111-NEVERSHOWN";
    struct Case {
        const char* name;
        std::string content;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"empty", "", "parse error"},
        {"truncated", R"({"slack_key": ")" + token, "parse error"},
        {"not UTF-8", "{\"slack_key\": \"" + token + "\xff\"}", "valid UTF-8"},
        {"a key twice", R"({"slack_key": ")" + token + R"(", "slack_key": "x"})",
         "duplicate field `slack_key`"},
        {"a wrong type", R"({"slack_key": [")" + token + R"("]})", "key `slack_key`"},
        {"a stray token", R"({"slack_key": ")" + token + R"(" )" + token + "}", "parse error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(fln, c.content);
        EXPECT_EXIT(
            load_in_child(), testing::ExitedWithCode(0),
            AllOf(testing::ContainsRegex(" WARN >>> [^\n]* @@ api_secrets.json cannot be "
                                         "read: [^\n]*@@ \\[fln: \"[^\n]*"
                                         "api_secrets.json\"\\] @ \\[reason: "),
                  HasSubstr(c.reason), Not(HasSubstr("NEVERSHOWN")), Not(HasSubstr("xoxb"))));
    }
    // Nothing to say about a file that is not there, or one that reads.
    fs::remove(fln);
    EXPECT_EXIT(load_in_child(), testing::ExitedWithCode(0), Not(HasSubstr("WARN")));
    put(fln, R"({"slack_key": ")" + token + R"(", "internal_ips": {"a": "10.0.0.1"}})");
    EXPECT_EXIT(load_in_child(), testing::ExitedWithCode(3), Not(HasSubstr("WARN")));
}

// What stands at the path is not a file that can be read: said once, never fatal, and nothing
// waits on a FIFO that no writer opens.
TEST_F(HostSecrets, WhatIsNotAFileIsToldOnceAndNeverStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string fln = home_ + "/pelt/api_secrets.json";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"a dangling link", [&] { fs::create_symlink(home_ + "/pelt/gone.json", fln); },
         "a dangling link"},
        {"a link loop", [&] { fs::create_symlink(fln, fln); }, "a link loop"},
        {"a directory", [&] { fs::create_directory(fln); }, "a directory, not a regular file"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(fln.c_str(), 0600), 0); },
         "a FIFO, not a regular file"},
        {"too large", [&] { put(fln, "{}" + std::string(2 << 20, ' ')); }, "larger than "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(fln);
        c.make();
        EXPECT_EXIT(load_in_child(), testing::ExitedWithCode(0),
                    AllOf(testing::ContainsRegex(" WARN >>> [^\n]* @@ api_secrets.json cannot be "
                                                 "read: [^\n]*\\[reason: [^\n]*"),
                          HasSubstr(c.reason)));
    }
}

// Every fatal stop on the way through the file keeps its values to itself.
TEST_F(HostSecrets, FatalStopsShowNoValue) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string fln = home_ + "/pelt/api_secrets.json";
    const std::vector<std::string> cases{
        "{\n  \"slack_key\": \"Bearer xoxb-1111-NEVERSHOWN\", # the \"alerts\" bot\n}\n",
        "{\n  \"slack_key\": \"xoxb-1111-NEVERSHOWN#2\",\n  \"mainnet_slack_channel\": \"C\"\n}",
        "{\"risk_key\": \"a#NEVERSHOWN\", \"slack_key\": \"xoxb-1111-NEVERSHOWN\"}",
    };
    for (const std::string& content : cases) {
        SCOPED_TRACE(content);
        put(fln, content);
        EXPECT_DEATH(load_in_child(), AllOf(HasSubstr("[line_no: "), Not(HasSubstr("NEVERSHOWN")),
                                            Not(HasSubstr("xoxb")), Not(HasSubstr("Bearer"))));
    }
}

}  // namespace
