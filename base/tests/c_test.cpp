#include "c.hpp"
#include "dirs.hpp"
#include "qv_test.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using base::AwsName;
using base::AwsType;
using base::Exch;
using testing::AllOf;
using testing::HasSubstr;
using testing::KilledBySignal;

using qv_test::FdCapture;
using qv_test::put;
using qv_test::slurp;

namespace {

// A fresh HOME holding a "pelt" directory, with the host's files as a case wants them. The
// constants read HOME once per process: set it up before the first use of C().
struct Host : qv_test::Host {
    Host(std::optional<std::string_view> static_config, std::optional<std::string_view> aws_name)
        : qv_test::Host("qv c XXXXXX", static_config, aws_name) {}
};

TEST(Vocabulary, TextFormsRoundTrip) {
    for (std::size_t i = 0; i < base::n_aws_names; ++i) {
        const auto name = static_cast<AwsName>(i);
        EXPECT_EQ(base::aws_name_from_text(base::text(name)), name) << i;
    }
    for (std::size_t i = 0; i < base::n_aws_types; ++i) {
        const auto type = static_cast<AwsType>(i);
        EXPECT_EQ(base::aws_type_from_text(base::text(type)), type) << i;
    }
    for (std::size_t i = 0; i < base::n_exchs; ++i) {
        const auto exch = static_cast<Exch>(i);
        EXPECT_EQ(base::exch_from_text(base::text(exch)), exch) << i;
    }
    // Numbering follows the list: the first, the scratch pair and the last.
    EXPECT_EQ(base::text(static_cast<AwsName>(0)), "Ec");
    EXPECT_EQ(base::text(static_cast<AwsName>(51)), "ScratchDummy");
    EXPECT_EQ(base::text(static_cast<AwsName>(52)), "ScratchCron");
    EXPECT_EQ(base::text(static_cast<AwsName>(67)), "EbQvPerp");
    EXPECT_EQ(base::text(static_cast<Exch>(13)), "QvSpot");
    EXPECT_EQ(base::text(static_cast<AwsType>(5)), "Scratch");
}

TEST(Vocabulary, UnknownTextsAreErrors) {
    for (const char* t : {"nvtestnet", "NvTestnet ", "", "Scratch Dummy"})
        EXPECT_FALSE(base::aws_name_from_text(t).has_value()) << t;
    EXPECT_FALSE(base::exch_from_text("binperp").has_value());
    EXPECT_FALSE(base::aws_type_from_text("trading").has_value());
}

TEST(Vocabulary, DefaultTypeAndExchangeByName) {
    struct Case {
        AwsName name;
        AwsType type;
        std::optional<Exch> exch;
    };
    const std::vector<Case> cases{
        {AwsName::Ec, AwsType::QvNetwork, std::nullopt},
        {AwsName::NvTestnet, AwsType::QvNetwork, std::nullopt},
        {AwsName::JoinMainnet, AwsType::QvNetwork, std::nullopt},
        {AwsName::FBinSpot, AwsType::Feed, Exch::BinSpot},
        {AwsName::FBinSpot8, AwsType::Feed, Exch::BinSpot},
        {AwsName::FBinPerp2, AwsType::Feed, Exch::BinPerp},
        {AwsName::FOkexSpot2, AwsType::Feed, Exch::OkexSpot},
        {AwsName::FOkexPerp, AwsType::Feed, Exch::OkexPerp},
        {AwsName::FHuobiSpot4, AwsType::Feed, Exch::HuobiSpot},
        {AwsName::FHuobiPi, AwsType::Feed, Exch::HuobiPi},
        {AwsName::FHuobiPerp, AwsType::Feed, Exch::HuobiPerp},
        {AwsName::FCobSpot, AwsType::Feed, Exch::CobSpot},
        {AwsName::FKraSpot, AwsType::Feed, Exch::KraSpot},
        {AwsName::FBybitSpot, AwsType::Feed, Exch::BybitSpot},
        {AwsName::ScratchDummy, AwsType::Scratch, std::nullopt},
        {AwsName::ScratchCron, AwsType::Scratch, std::nullopt},
        {AwsName::OBinSpot, AwsType::QvNetwork, Exch::BinSpot},
        {AwsName::FQvPerp, AwsType::Feed, Exch::QvPerp},
        {AwsName::GaQvPerp, AwsType::Trading, Exch::QvPerp},
        {AwsName::GsQvPerp, AwsType::Trading, Exch::QvPerp},
        {AwsName::EbQvPerp, AwsType::Trading, Exch::QvPerp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(base::text(c.name));
        EXPECT_EQ(base::default_aws_type(c.name), c.type);
        EXPECT_EQ(base::exch_of(c.name), c.exch);
    }
}

TEST(Vocabulary, DSettingsEqualityAndDiagnosticForm) {
    const base::DSettings normal;
    const base::DSettings dry{base::Hd{base::HdMode{base::HdMode::DryRun{"dry.json"}}}};
    const base::DSettings ld{base::Ld{}};
    base::LdSettings some;
    some.max_trade_coins = 3;
    const base::DSettings ld_some{base::Ld{some}};
    EXPECT_EQ(normal.diag(), "Hd(Normal)");
    EXPECT_EQ(dry.diag(), "Hd(DryRun { dry_run_fln: \"dry.json\" })");
    EXPECT_EQ(ld.diag(),
              "Ld(LdSettings { max_trade_coins: None, do_timing_stats: false, "
              "do_timing_stats_verbose: false, force_only_exit: false })");
    EXPECT_THAT(ld_some.diag(), HasSubstr("max_trade_coins: Some(3)"));
    EXPECT_NE(normal, dry);
    EXPECT_NE(normal, ld);
    EXPECT_NE(ld, ld_some);
    EXPECT_EQ(ld_some, (base::DSettings{base::Ld{some}}));
}

TEST(AccessWarning, OnlyAtMultiplesOfTenThousandFrom100001) {
    const std::map<std::string, std::uint64_t> counts{{"a", 5}, {"b\"q", 7}};
    for (const std::uint64_t total : {1ull, 10000ull, 100000ull, 100001ull, 109999ull, 110001ull})
        EXPECT_EQ(base::access_warning("a", total, counts), std::nullopt) << total;
    for (const std::uint64_t total : {110000ull, 120000ull, 1000000ull}) {
        EXPECT_EQ(base::access_warning("a", total, counts),
                  fmt::format("C.mut_constants too many accesses, should store as local variable a "
                              "{} {} {{\"a\": 5, \"b\\\"q\": 7}} \n",
                              total, base::binary_cmd()));
    }
}

// Each of these runs in a process of its own (ctest), with its own HOME.
struct HostCase {
    const char* name;
    std::optional<std::string_view> static_config;
    std::optional<std::string_view> aws_name_file;
    AwsName aws_name;
    AwsType aws_type;
    std::optional<Exch> home_exch;
    bool takes_lock;
};

void PrintTo(const HostCase& c, std::ostream* os) {
    *os << c.name;
}

class HostType : public testing::TestWithParam<HostCase> {};

TEST_P(HostType, IdentityFromTheHostFiles) {
    const HostCase& c = GetParam();
    const Host host(c.static_config, c.aws_name_file);
    base::Constants& constants = base::C();
    EXPECT_EQ(base::home_dir(), host.home.string());
    EXPECT_EQ(base::pelt_dir(), host.pelt.string());
    EXPECT_EQ(base::code_dir(), (host.pelt / "code").string());
    EXPECT_EQ(constants.aws_name_fln(), (host.pelt / "aws_name").string());
    EXPECT_EQ(constants.static_config.home_exch, c.home_exch);
    EXPECT_EQ(constants.aws_name(), c.aws_name);
    EXPECT_EQ(constants.aws_type(), c.aws_type);
    EXPECT_EQ(base::is_live(), c.aws_type != AwsType::Scratch);
    EXPECT_EQ(base::build_mode().mode, 2);
    const auto mut = constants.mut_constants(std::nullopt);
    if (c.takes_lock) {
        EXPECT_EQ(mut->access_counts,
                  (std::map<std::string, std::uint64_t>{{"aws_name", 1}, {"aws_type", 2}}));
        EXPECT_TRUE(mut->aws_name.accessed_val);
        EXPECT_TRUE(mut->aws_type.accessed_val);
    } else {
        EXPECT_TRUE(mut->access_counts.empty());
        EXPECT_FALSE(mut->aws_type.accessed_val);
    }
    EXPECT_EQ(mut->aws_type.val, c.aws_type);
    EXPECT_EQ(mut->aws_name.val, c.aws_name);
    EXPECT_EQ(mut->home_exch.val, c.home_exch);
    EXPECT_EQ(mut->d_settings.val, base::DSettings{});
    EXPECT_EQ(mut->log_settings.val, std::nullopt);
    EXPECT_FALSE(mut->log_handle.has_value());
}

constexpr std::string_view full_static_config = R"(# the host's static configuration
{
  "aws_name": "GaQvPerp",   # trading host
  "home_exch": "QvPerp",
  "apis": {"bin": {"key": "k", "weight": 3}},
  "master_apis": {},
  "version": "1.2.3",
  "master_version": null,
  "master_length": 12,
  "master_time": 1733000000,
  "build_time": 18446744073709551615
}
)";

INSTANTIATE_TEST_SUITE_P(
    Files, HostType,
    testing::Values(
        HostCase{"NoFiles", std::nullopt, std::nullopt, AwsName::NvTestnet, AwsType::QvNetwork,
                 std::nullopt, false},
        HostCase{"FeedHostWithItsNameFile", R"({"aws_name": "FBinPerp", "home_exch": null})",
                 "FBinPerp\n", AwsName::FBinPerp, AwsType::Feed, std::nullopt, false},
        HostCase{"HomeExchangeWithoutNameFile", full_static_config, std::nullopt, AwsName::GaQvPerp,
                 AwsType::Trading, Exch::QvPerp, false},
        HostCase{"TenthKeyMakesTheFileUnreadable",
                 R"({"aws_name": "GaQvPerp", "home_exch": "QvPerp", "tenth": 1})", std::nullopt,
                 AwsName::NvTestnet, AwsType::QvNetwork, std::nullopt, false},
        HostCase{"WrongValueTypeMakesTheFileUnreadable",
                 R"({"aws_name": "GaQvPerp", "home_exch": "QvPerp", "build_time": -1})",
                 std::nullopt, AwsName::NvTestnet, AwsType::QvNetwork, std::nullopt, false},
        HostCase{"ScratchHostReadsTheLockedArea",
                 R"({"aws_name": "ScratchDummy", "home_exch": null})", "  ScratchDummy \n",
                 AwsName::ScratchDummy, AwsType::Scratch, std::nullopt, true}),
    [](const testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

struct FatalHostCase {
    const char* name;
    std::string_view static_config;
    std::optional<std::string_view> aws_name_file;
    std::vector<std::string> texts;
};

TEST(HostTypeDeathTest, HostFilesThatStopTheProcess) {
    const std::vector<FatalHostCase> cases{
        {"feed host without a name file",
         R"({"aws_name": "FBinPerp", "home_exch": null})",
         std::nullopt,
         {"missing aws_name file", "[aws_name_fln: \""}},
        {"name file naming another host",
         R"({"aws_name": "FBinPerp", "home_exch": null})",
         "FBinSpot\n",
         {"file_aws_name == static_config.aws_name -> false\n[file_aws_name: FBinSpot]\n"
          "[static_config.aws_name: FBinPerp]"}},
        {"name file with an unknown name",
         R"({"aws_name": "FBinPerp", "home_exch": null})",
         "Nonsense",
         {"unknown AwsName \"Nonsense\""}},
        {"home exchange beside a name file",
         R"({"aws_name": "FBinPerp", "home_exch": "BinPerp"})",
         "FBinPerp",
         {"assertion failed: !fu::file_exists(&aws_name_fln())"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Host host(c.static_config, c.aws_name_file);
        std::vector<testing::Matcher<const std::string&>> texts;
        for (const auto& t : c.texts) texts.push_back(HasSubstr(t));
        EXPECT_EXIT((void)base::C(), KilledBySignal(SIGABRT), testing::AllOfArray(texts));
    }
}

// The static configuration carries API keys: a stop while reading it names line and key only.
TEST(HostTypeDeathTest, StaticConfigStopShowsNoValue) {
    const Host host(
        "{\n  \"aws_name\": \"NvTestnet\",\n  \"apis\": {\"k\": \"sk-NEVERSHOWN#1\"}, # \"x\"\n}\n",
        std::nullopt);
    EXPECT_EXIT((void)base::C(), KilledBySignal(SIGABRT),
                testing::AllOf(HasSubstr("[line_no: 3]"), HasSubstr("[key: \"apis\"]"),
                               testing::Not(HasSubstr("NEVERSHOWN"))));
}

class ConstantsTest : public testing::Test {
  protected:
    // A plain network host, as a host without any files is.
    Host host{std::nullopt, std::nullopt};
};

TEST_F(ConstantsTest, ConcurrentFirstUseBuildsOneRecord) {
    std::vector<std::thread> threads;
    std::vector<const base::Constants*> seen(8);
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &base::C(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<const base::Constants*>(seen.begin(), seen.end()).size(), 1u);
}

TEST_F(ConstantsTest, SetAwsWithNothingDoesNothing) {
    base::set_aws(std::nullopt, std::nullopt, std::nullopt);
    const auto mut = base::C().mut_constants(std::nullopt);
    EXPECT_TRUE(mut->access_counts.empty());
    EXPECT_EQ(mut->home_exch.n_set, 0u);
    EXPECT_EQ(mut->aws_type.n_set, 0u);
}

TEST_F(ConstantsTest, VisorSetAwsOnNetworkHostSetsGuardsButGetterKeepsFileType) {
    base::set_aws(std::nullopt, AwsType::Trading, Exch::BinPerp);
    EXPECT_EQ(base::C().aws_type(), AwsType::QvNetwork);
    EXPECT_EQ(base::C().aws_name(), AwsName::NvTestnet);
    const auto mut = base::C().mut_constants(std::nullopt);
    EXPECT_EQ(mut->home_exch.val, Exch::BinPerp);
    EXPECT_EQ(mut->home_exch.n_set, 1u);
    EXPECT_EQ(mut->aws_type.val, AwsType::Trading);
    EXPECT_EQ(mut->aws_type.n_set, 1u);
    EXPECT_EQ(mut->aws_name.n_set, 0u);
    EXPECT_EQ(mut->access_counts, (std::map<std::string, std::uint64_t>{{"set_aws1", 1}}));
}

TEST_F(ConstantsTest, SetAwsAgainWithTheSameValuesIsAccepted) {
    base::set_aws(std::nullopt, AwsType::Trading, Exch::BinPerp);
    base::set_aws(std::nullopt, AwsType::Trading, Exch::BinPerp);
    EXPECT_EQ(base::C().mut_constants(std::nullopt)->aws_type.val, AwsType::Trading);
}

TEST_F(ConstantsTest, SetDSettingsOnceThenOnlyTheSameValue) {
    const base::DSettings ld{base::Ld{}};
    base::set_d_settings(ld);
    base::set_d_settings(ld);
    {
        const auto mut = base::C().mut_constants(std::nullopt);
        EXPECT_EQ(mut->d_settings.val, ld);
        EXPECT_EQ(mut->access_counts.at("set_d_settings"), 2u);
    }
    EXPECT_EXIT(base::set_d_settings(base::DSettings{}), KilledBySignal(SIGABRT),
                HasSubstr("val == self.val -> false\n[val: Hd(Normal)]\n[self.val: Ld(LdSettings "
                          "{ max_trade_coins: None, do_timing_stats: false, "
                          "do_timing_stats_verbose: false, force_only_exit: false })]"));
}

TEST_F(ConstantsTest, SetAwsRefusals) {
    EXPECT_EXIT(base::set_aws(AwsName::FBinPerp, AwsType::Feed, std::nullopt),
                KilledBySignal(SIGABRT),
                HasSubstr("C.set_aws bad combo Some(FBinPerp) Some(Feed) None\n"));
    EXPECT_EXIT(base::set_aws(AwsName::FBinPerp, std::nullopt, Exch::BinSpot),
                KilledBySignal(SIGABRT),
                HasSubstr("C.set_aws bad combo Some(FBinPerp) None Some(BinSpot)\n"));
    // A network host takes the home exchange once; another one later is a second value.
    base::set_aws(std::nullopt, AwsType::Trading, Exch::BinPerp);
    EXPECT_EXIT(
        base::set_aws(std::nullopt, std::nullopt, Exch::BinSpot), KilledBySignal(SIGABRT),
        HasSubstr("val == self.val -> false\n[val: Some(BinSpot)]\n[self.val: Some(BinPerp)]"));
}

TEST(SetAwsDeathTest, RefusedOnAFeedHost) {
    const Host host(R"({"aws_name": "FBinPerp", "home_exch": null})", "FBinPerp");
    EXPECT_EXIT(base::set_aws(std::nullopt, AwsType::Trading, std::nullopt),
                KilledBySignal(SIGABRT),
                HasSubstr("): matches!(C.static_config.aws_name.default_aws_type(), "
                          "AwsType::Scratch |\nAwsType::QvNetwork) -> false\n"
                          "[C.static_config.aws_name: FBinPerp]\nbacktrace:\n"));
}

TEST(ScratchHost, TakesANameOnceAndGettersFollowIt) {
    const Host host(R"({"aws_name": "ScratchCron", "home_exch": null})", "ScratchCron");
    base::set_aws(AwsName::FBinPerp, std::nullopt, std::nullopt);
    EXPECT_EQ(base::C().aws_name(), AwsName::FBinPerp);
    EXPECT_EQ(base::C().aws_type(), AwsType::Feed);
    EXPECT_TRUE(base::is_live());
    EXPECT_EQ(base::C().mut_constants(std::nullopt)->home_exch.val, Exch::BinPerp);
    // The name was read: the same one is accepted again, another one (on the same exchange,
    // so that the home exchange passes) is refused.
    base::set_aws(AwsName::FBinPerp, std::nullopt, std::nullopt);
    EXPECT_EXIT(base::set_aws(AwsName::FBinPerp2, std::nullopt, std::nullopt),
                KilledBySignal(SIGABRT),
                HasSubstr("!self.accessed_val -> false\n[self.n_set: 1]\n[self.val: FBinPerp]"));
}

TEST_F(ConstantsTest, AccessWarningAtTheRightTotals) {
    base::Constants& constants = base::C();
    FdCapture capture(STDERR_FILENO, host.home / "stderr");
    for (int i = 0; i < 100001; ++i) (void)constants.mut_constants("x");
    for (int i = 0; i < 9998; ++i) (void)constants.mut_constants("y");
    // Unlabelled accesses are not counted.
    for (int i = 0; i < 10; ++i) (void)constants.mut_constants(std::nullopt);
    EXPECT_EQ(capture.text(), "");
    FdCapture second(STDERR_FILENO, host.home / "stderr2");
    (void)constants.mut_constants("y");
    EXPECT_EQ(second.text(),
              fmt::format("C.mut_constants too many accesses, should store as local variable y "
                          "110000 {} {{\"x\": 100001, \"y\": 9999}} \n",
                          base::binary_cmd()));
}

}  // namespace
