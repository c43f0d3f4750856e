#include "settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "qv_test.hpp"

namespace base {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view k_public_key =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAkaM4Eo8K+cAvz54HwzpvUN4M5XjxsUmIWUwHFGSnPbk=\n"
    "-----END PUBLIC KEY-----\n";

class SettingsTest : public testing::Test {
  protected:
    Settings read(const std::map<std::string, std::string>& env) {
        warnings.clear();
        return read_settings(
            [&env](const char* name) -> const char* {
                const auto it = env.find(name);
                return it == env.end() ? nullptr : it->second.c_str();
            },
            warnings);
    }

    std::vector<SettingWarning> warnings;
    const qv_test::TempDir tmp{"settings-XXXXXX"};
};

TEST_F(SettingsTest, NothingSetGivesTheDefaultsQuietly) {
    const Settings s = read({});
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(s.chat_url, "https://slack.com");
    EXPECT_EQ(s.ip_echo_url, "https://api.ipify.org");
    ASSERT_TRUE(s.release.has_value());
    EXPECT_EQ(*s.release, ReleasePolicy{});
    EXPECT_EQ(s.download_max_secs, 1800.0);
    EXPECT_EQ(s.build_max_bytes, 2147483648u);
    EXPECT_EQ(s.stop_grace_secs, 30.0);
    EXPECT_EQ(s.metrics_file, "");
    EXPECT_EQ(read({{"QV_VISOR_METRICS_FILE", "/run/qv.prom"}}).metrics_file, "/run/qv.prom");
}

// Each limit: what it accepts, and what falls back to the default with one warning naming it.
TEST_F(SettingsTest, LimitsTakeWholeNumbersInRangeElseTheDefaultWithAWarning) {
    struct Case {
        const char* name;
        std::string value;
        double want;  // the limit read
        bool warned;
    };
    const auto limit = [](const Settings& s, std::string_view name) {
        if (name == k_download_max_secs_env) return s.download_max_secs;
        if (name == k_build_max_bytes_env) return static_cast<double>(s.build_max_bytes);
        return s.stop_grace_secs;
    };
    const std::vector<Case> cases{
        {"QV_VISOR_DOWNLOAD_MAX_SECS", "", 1800, false},
        {"QV_VISOR_DOWNLOAD_MAX_SECS", "60", 60, false},
        {"QV_VISOR_DOWNLOAD_MAX_SECS", "+90", 90, false},
        {"QV_VISOR_DOWNLOAD_MAX_SECS", "604800", 604800, false},
        {"QV_VISOR_DOWNLOAD_MAX_SECS", "604801", 1800, true},
        {"QV_VISOR_DOWNLOAD_MAX_SECS", "0", 1800, true},
        {"QV_VISOR_DOWNLOAD_MAX_SECS", "ten", 1800, true},
        {"QV_VISOR_BUILD_MAX_BYTES", "1048576", 1048576, false},
        {"QV_VISOR_BUILD_MAX_BYTES", "+300000000", 300000000, false},
        {"QV_VISOR_BUILD_MAX_BYTES", "0", 2147483648.0, true},
        {"QV_VISOR_BUILD_MAX_BYTES", "-5", 2147483648.0, true},
        {"QV_VISOR_BUILD_MAX_BYTES", "1e9", 2147483648.0, true},
        {"QV_VISOR_STOP_GRACE_SECS", "0", 0, false},
        {"QV_VISOR_STOP_GRACE_SECS", "3600", 3600, false},
        {"QV_VISOR_STOP_GRACE_SECS", "3601", 30, true},
        {"QV_VISOR_STOP_GRACE_SECS", "+5", 30, true},
        {"QV_VISOR_STOP_GRACE_SECS", "2.5", 30, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}={:?}", c.name, c.value));
        const Settings s = read({{c.name, c.value}});
        EXPECT_EQ(limit(s, c.name), c.want);
        if (c.warned) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].name, c.name);
            EXPECT_THAT(warnings[0].reason, HasSubstr("is used"));
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }
}

TEST_F(SettingsTest, AnUnusableUrlTurnsItsFeatureOff) {
    Settings s = read({{"QV_VISOR_CHAT_URL", "https://127.0.0.1:4443/chat"},
                       {"QV_VISOR_IP_ECHO_URL", "http://127.0.0.1:8080/ip"}});
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(s.chat_url, "https://127.0.0.1:4443/chat");
    EXPECT_EQ(s.ip_echo_url, "http://127.0.0.1:8080/ip");

    s = read({{"QV_VISOR_CHAT_URL", "http://slack.com"}, {"QV_VISOR_IP_ECHO_URL", "ipify.org"}});
    EXPECT_EQ(s.chat_url, std::nullopt);
    EXPECT_EQ(s.ip_echo_url, std::nullopt);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].name, "QV_VISOR_CHAT_URL");
    EXPECT_THAT(warnings[0].reason, HasSubstr("no alert is posted"));
    EXPECT_EQ(warnings[1].name, "QV_VISOR_IP_ECHO_URL");
    EXPECT_THAT(warnings[1].reason, HasSubstr("N/A"));
}

// The guards of updates never loosen: a requirement that cannot be read refuses every update,
// and a key that cannot be used is kept, so that the signature check refuses until it is mended.
TEST_F(SettingsTest, UpdateGuardsThatCannotWorkRefuseUpdates) {
    const std::string key = tmp / "release.pub";
    qv_test::put(key, k_public_key);

    Settings s = read({{"QV_VISOR_REQUIRE_CHECKSUM", "1"}, {"QV_VISOR_RELEASE_KEY", key}});
    EXPECT_TRUE(warnings.empty());
    ASSERT_TRUE(s.release.has_value());
    EXPECT_EQ(*s.release, (ReleasePolicy{.require_checksum = true, .key_path = key}));

    s = read({{"QV_VISOR_REQUIRE_CHECKSUM", "yes"}});
    ASSERT_FALSE(s.release.has_value());
    EXPECT_THAT(s.release.error().msg, HasSubstr("QV_VISOR_REQUIRE_CHECKSUM is \"yes\""));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].name, "QV_VISOR_REQUIRE_CHECKSUM");
    EXPECT_THAT(warnings[0].reason, HasSubstr("updates are refused"));

    for (const std::string& path : {tmp / "missing.pub", tmp.path()}) {
        SCOPED_TRACE(path);
        s = read({{"QV_VISOR_RELEASE_KEY", path}});
        ASSERT_TRUE(s.release.has_value());
        EXPECT_EQ(s.release->key_path, path);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].name, "QV_VISOR_RELEASE_KEY");
        EXPECT_THAT(warnings[0].reason, HasSubstr("updates are refused"));
    }
}

// The record is taken once: what changes in the environment later changes nothing, and each
// warning is told once, when the record is made.
TEST_F(SettingsTest, ReadOnceAndToldOnce) {
    ASSERT_EQ(::setenv("QV_VISOR_STOP_GRACE_SECS", "7", 1), 0);
    ASSERT_EQ(::setenv("QV_VISOR_DOWNLOAD_MAX_SECS", "forever", 1), 0);
    const std::string out = qv_test::stdout_of(tmp / "stdout.txt", [] {
        EXPECT_EQ(settings().stop_grace_secs, 7.0);
        EXPECT_EQ(settings().download_max_secs, 1800.0);
    });
    EXPECT_THAT(out, HasSubstr("a setting cannot work and is not used @@ [setting: "
                               "\"QV_VISOR_DOWNLOAD_MAX_SECS\"] @ [reason: "));
    EXPECT_EQ(out.find("cannot work"), out.rfind("cannot work")) << out;

    ASSERT_EQ(::setenv("QV_VISOR_STOP_GRACE_SECS", "9", 1), 0);
    const std::string again =
        qv_test::stdout_of(tmp / "stdout2.txt", [] { EXPECT_EQ(settings().stop_grace_secs, 7.0); });
    EXPECT_EQ(again, "");
}

}  // namespace
}  // namespace base
