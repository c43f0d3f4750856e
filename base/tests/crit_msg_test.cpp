#include "crit_msg.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat_sink.hpp"
#include "crit_msg_testing.hpp"
#include "io.hpp"
#include "lu.hpp"
#include "metrics.hpp"
#include "qv_test.hpp"

namespace base {
namespace {

using qv_test::ChatSink;
using qv_test::poll_until;
using qv_test::RefusingPort;
using qv_test::TempDir;
using qv_test::TestCa;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// 2025-01-09 06:31:56.123 UTC
const Time t0 = Time::from_parts(1736404316, 123000000);

Time at(double secs_after_t0) {
    const auto nanos = static_cast<std::int64_t>(secs_after_t0 * 1e9);
    return Time::from_unix_nanos(1736404316123000000LL + nanos);
}

// A point on the monotonic timeline, seconds after an arbitrary origin.
crit::Mono mono_at(double secs) {
    return crit::Mono{} + std::chrono::hours(1) +
           std::chrono::duration_cast<crit::Mono::duration>(std::chrono::duration<double>(secs));
}

TEST(AlertWindow, OnlyStrictlyMoreThanTheIntervalAllowsAnotherAlert) {
    struct Case {
        std::string name;
        std::optional<crit::Mono> last;
        crit::Mono now;
        bool allowed;
    };
    const std::vector<Case> cases{
        {"first alert", std::nullopt, mono_at(0), true},
        {"10 s later", mono_at(0), mono_at(10), false},
        {"299.999 s later", mono_at(0), mono_at(299.999), false},
        {"exactly 300.0 s later", mono_at(0), mono_at(300.0), false},
        {"300.001 s later", mono_at(0), mono_at(300.001), true},
        {"301 s later", mono_at(0), mono_at(301), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(crit::alert_allowed(c.last, c.now, 300.0), c.allowed);
    }
}

TEST(AddressOrNa, OnlyOneAddressIsAnAddress) {
    struct Case {
        std::string printed;
        std::string want;
    };
    const std::vector<Case> cases{
        {"198.51.100.7", "198.51.100.7"},
        {"2001:db8::7", "2001:db8::7"},
        {"::1", "::1"},
        {"", "N/A"},
        {"<html><body>502 Bad Gateway</body></html>", "N/A"},
        {"198.51.100.7 10.0.0.1", "N/A"},
        {"198.51.100.256", "N/A"},
        {"198.51.100.7\n<html>", "N/A"},
        {"not an address", "N/A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        EXPECT_EQ(crit::address_or_na(c.printed), c.want);
    }
}

TEST(IgnoreList, ActiveEntryMatchesWhenEveryTextOccurs) {
    const std::vector<CritIgnore> child_restarting{{{"child", "restarting"}, at(100)}};
    struct Case {
        std::string name;
        std::vector<CritIgnore> ignores;
        std::string text;
        Time now;
        bool ignored;
    };
    const std::vector<Case> cases{
        {"both texts, active", child_restarting, "visor child in bad state, restarting", t0, true},
        {"one text only", child_restarting, "restarting soon", t0, false},
        {"texts are case-sensitive", child_restarting, "Child Restarting", t0, false},
        {"expired entry", child_restarting, "visor child in bad state, restarting", at(200), false},
        {"until equal to the message time", child_restarting, "child restarting", at(100), false},
        {"empty list of texts matches all", {{{}, at(100)}}, "anything", t0, true},
        {"no entries", {}, "child restarting", t0, false},
        {"second entry matches",
         {{{"disk"}, at(100)}, {{"spawn"}, at(100)}},
         "failed to spawn child",
         t0,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(crit::is_ignored(c.ignores, c.text, c.now), c.ignored);
    }
}

TEST(AlertText, FileCutAfterLastCodeThenTimeLabelAndMessage) {
    struct Case {
        std::string file;
        unsigned line;
        Time now;
        std::string want;
    };
    const std::vector<Case> cases{
        {"/home/u/code/net_utils/src/visor.cpp", 42, t0,
         "/net_utils/src/visor.cpp:42 2025-01-09 06:31:56.123 label=L: m"},
        {"/a/code/b/code/c.cpp", 7, Time::from_unix_secs(0),
         "/c.cpp:7 1970-01-01 00:00:00 label=L: m"},
        {"net_utils/src/child.cpp", 1, Time::from_parts(0, 500),
         "net_utils/src/child.cpp:1 1970-01-01 00:00:00.000000500 label=L: m"},
        {"/x/codebase/y.cpp", 3, Time::from_parts(0, 5000),
         "base/y.cpp:3 1970-01-01 00:00:00.000005 label=L: m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(crit::alert_text(c.file, c.line, c.now, "L", "m"), c.want);
    }
}

TEST(PublicIpCmd, EchoUrlReachesCurlAsOneWord) {
    const TempDir dir;
    const std::string marker = dir / "injected";
    const std::string cmd =
        crit::public_ip_cmd("http://127.0.0.1:1/;touch " + marker + ";$(touch " + marker + ")");
    EXPECT_THAT(cmd, ::testing::StartsWith("curl -s --fail --connect-timeout 3 --max-time 5 "));
    (void)std::system(cmd.c_str());
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// A production host in a private HOME: secrets and ignore file under $HOME/qv, a fake
// `hostname` first in PATH, the chat service and the address echo on 127.0.0.1 only.
class CritMsgTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        std::filesystem::create_directories(pelt);
        ::setenv("SSL_CERT_FILE", ca.ca_pem().c_str(), 1);
        ::setenv("CURL_CA_BUNDLE", ca.ca_pem().c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
        std::filesystem::create_directories(home / "bin");
        fake_hostname("echo 10.1.2.3 10.0.0.9");
        ::setenv("PATH", (home / "bin" + ":" + std::getenv("PATH")).c_str(), 1);
        // Nothing leaves the machine, whatever a test forgets to set.
        ::setenv("QV_VISOR_CHAT_URL", refusing.url().c_str(), 1);
        ::setenv("QV_VISOR_IP_ECHO_URL", refusing.url().c_str(), 1);
        crit::set_alert_pauses({0.001, 0.001, 0.001, 0.001});
        crit::set_clock([this] { return now; });
        crit::set_mono_clock([this] { return mono; });
    }

    void TearDown() override {
        // Workers must end before the sinks and files they use go away.
        for (auto& s : sinks) s.stop();
        EXPECT_TRUE(poll_until([] { return crit::alert_workers_running() == 0; },
                               std::chrono::seconds(60)));
        crit::set_clock({});
        crit::set_mono_clock({});
    }

    void fake_hostname(const std::string& body) {
        const std::string path = home / "bin/hostname";
        qv_test::replace_file(path, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }

    void write_secrets(const nlohmann::json& secrets) {
        qv_test::replace_file(pelt + "/api_secrets.json", secrets.dump());
    }

    // Writes the ignore file with a modification time later than any before it.
    void write_ignores(const std::string& content) {
        const std::string fln = pelt + "/file_mod_time_tracker/crit_msg_ignore.json";
        std::filesystem::create_directories(pelt + "/file_mod_time_tracker");
        qv_test::replace_file(fln, content);
        ++mtime_bumps;
        std::filesystem::last_write_time(fln, std::filesystem::file_time_type::clock::now() +
                                                  std::chrono::seconds(10 * mtime_bumps));
    }

    ChatSink& start_sink(const ChatSink::Options& opts = {}) {
        ChatSink& sink = sinks.emplace_back(home.path(), leaf, opts);
        ::setenv("QV_VISOR_CHAT_URL", sink.url().c_str(), 1);
        return sink;
    }

    void start_echo(const std::string& address, int status = 200) {
        const ChatSink& echo = sinks.emplace_back(
            home.path(), leaf,
            ChatSink::Options{.delay = 0.0, .body = address, .status = status, .body_bytes = 0});
        ::setenv("QV_VISOR_IP_ECHO_URL", echo.url().c_str(), 1);
    }

    // Standard output written while `fn` runs.
    std::string stdout_of(const std::function<void()>& fn) {
        return qv_test::stdout_of(home / "stdout.txt", fn);
    }

    // Raises `msg` at simulated time `when`, the monotonic clock keeping step with the wall
    // clock; returns what it printed.
    std::string raise(const std::string& msg, Time when) {
        const auto since_t0 = std::chrono::seconds(when.unix_secs() - t0.unix_secs()) +
                              std::chrono::nanoseconds(std::int64_t{when.nanos()} - t0.nanos());
        return raise_at(msg, when, mono_at(0) + since_t0);
    }
    // The same with the two clocks set apart, as after a step of the wall clock.
    std::string raise_at(const std::string& msg, Time wall, crit::Mono mono_now) {
        now = wall;
        mono = mono_now;
        return stdout_of([&] { crit_msg(msg, "/home/u/code/net_utils/src/visor.cpp", 42); });
    }
    bool alerted(const std::string& msg, Time when) {
        return raise(msg, when).find("Alerting if slack configured: ") != std::string::npos;
    }

    // The messages of the posted alerts, without file, time and label.
    static std::vector<std::string> posted_msgs(const ChatSink& sink) {
        std::vector<std::string> out;
        for (const auto& r : sink.requests()) {
            const auto body = nlohmann::json::parse(r.at("body").get<std::string>());
            std::string text = body.at("blocks").at(0).at("text").at("text");
            text = text.substr(3, text.size() - 6);  // the fences
            out.push_back(text.substr(text.find("]: ") + 3));
        }
        return out;
    }

    TempDir home;
    const std::string pelt = home / "qv";
    TestCa ca{home.path(), "trusted"};
    TestCa::Leaf leaf = ca.issue("sink", "IP:127.0.0.1");
    RefusingPort refusing;
    std::deque<ChatSink> sinks;
    Time now = t0;
    crit::Mono mono = mono_at(0);
    int mtime_bumps = 0;
    const std::string token = "xoxb-crit-test-token-51c2";
};

TEST(LastAlertRecord, OnlyARecordOfThisBootAndThePastIsBelieved) {
    const crit::Mono at = mono_at(100);
    const std::string good = crit::render_last_alert("boot-a", at);
    EXPECT_EQ(crit::judge_last_alert(good, "boot-a", mono_at(100)), at);
    struct Case {
        std::string bytes;
        std::string boot_id;
        double now;
        std::string why;
    };
    const std::vector<Case> cases{
        {good, "boot-b", 200, "before the host last booted"},
        // No boot identity to compare with proves nothing.
        {good, "", 200, "before the host last booted"},
        {good, "boot-a", 99.5, "in the future"},
        {"", "boot-a", 200, "not a JSON object"},
        {"[1]", "boot-a", 200, "not a JSON object"},
        {R"({"mono_nanos": 1})", "boot-a", 200, "boot_id"},
        {R"({"boot_id": "boot-a", "mono_nanos": "1"})", "boot-a", 200, "mono_nanos"},
        {R"({"boot_id": "boot-a", "mono_nanos": 1.5})", "boot-a", 200, "mono_nanos"},
    };
    for (const Case& c : cases) {
        const auto judged = crit::judge_last_alert(c.bytes, c.boot_id, mono_at(c.now));
        ASSERT_FALSE(judged) << c.bytes;
        EXPECT_THAT(judged.error().msg, HasSubstr(c.why)) << c.bytes;
    }
}

TEST_F(CritMsgTest, AnAlertIsRecordedAndMutesTheNextVisorInsideTheWindow) {
    // A visor before this one alerted 100 s ago on the real monotonic clock, in this boot.
    const crit::Mono earlier = std::chrono::steady_clock::now() - std::chrono::seconds(100);
    std::filesystem::create_directories(pelt + "/file_mod_time_tracker");
    qv_test::replace_file(crit::last_alert_fln(),
                          crit::render_last_alert(crit::boot_id(), earlier));
    set_up(QvChain::Testnet, "qv-visor");
    ASSERT_EQ(crit::last_alert(), earlier);

    EXPECT_EQ(raise_at("muted", t0, earlier + std::chrono::seconds(300)), "");
    const crit::Mono later = earlier + std::chrono::seconds(301);
    EXPECT_THAT(raise_at("alerted", t0, later), HasSubstr("Alerting if slack configured"));
    // This alert is the one the next visor finds.
    const auto bytes = read_file(crit::last_alert_fln());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(crit::judge_last_alert(*bytes, crit::boot_id(), later), later);
}

TEST_F(CritMsgTest, ARecordThatDoesNotHoldIsSaidAndDiscarded) {
    std::filesystem::create_directories(pelt + "/file_mod_time_tracker");
    qv_test::replace_file(crit::last_alert_fln(),
                          crit::render_last_alert("another-boot", mono_at(0)));
    const std::string out = stdout_of([] { set_up(QvChain::Testnet, "qv-visor"); });
    EXPECT_THAT(out, HasSubstr("the last critical alert's record is discarded"));
    EXPECT_THAT(out, HasSubstr("written before the host last booted"));
    EXPECT_EQ(crit::last_alert(), std::nullopt);
    EXPECT_THAT(raise("first", t0), HasSubstr("Alerting if slack configured"));
}

TEST_F(CritMsgTest, AFifoAtTheRecordsPathIsNoRecordAndNeverBlocks) {
    // Nobody ever writes into a FIFO planted there: a blocking open would hang the visor's
    // first critical message for ever.
    std::filesystem::create_directories(pelt + "/file_mod_time_tracker");
    ASSERT_EQ(::mkfifo(crit::last_alert_fln().c_str(), 0600), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(crit::last_alert() == std::nullopt ? 0 : 1);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 100 && done == 0; ++i) {
        done = ::waitpid(child, &status, WNOHANG);
        if (done == 0) ::usleep(50'000);
    }
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_NE(done, 0) << "reading the record blocked on the FIFO";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CritMsgTest, PostsTheAlertWithLabelChannelAndToken) {
    write_secrets({{"slack_key", token},
                   {"mainnet_slack_channel", "qv-mainnet"},
                   {"testnet_slack_channel", "qv-testnet"}});
    ChatSink& sink = start_sink();
    start_echo("198.51.100.7");
    set_up(QvChain::Testnet, "qv-visor");

    const std::string out = raise("visor child in bad state, restarting", t0);
    const std::string text =
        "/net_utils/src/visor.cpp:42 2025-01-09 06:31:56.123 label=qv-visor chain=Testnet "
        "ips=[10.1.2.3 198.51.100.7]: visor child in bad state, restarting";
    ASSERT_GE(out.size(), 24u);
    EXPECT_THAT(out.substr(0, 24),
                MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"));
    EXPECT_EQ(out.substr(24), " ERROR >>> " + lu::exe_name() +
                                  " @@ Alerting if slack configured: " + text + " \n\n");
    EXPECT_THAT(out, Not(HasSubstr(token)));

    ASSERT_TRUE(sink.wait_requests(1));
    const auto r = sink.requests().at(0);
    EXPECT_EQ(r.at("method"), "POST");
    EXPECT_EQ(r.at("path"), "/api/chat.postMessage");
    EXPECT_EQ(ChatSink::header(r, "Authorization"), token);
    EXPECT_EQ(ChatSink::header(r, "content-type"), "application/json");
    EXPECT_EQ(r.at("body"), R"({"channel":"qv-testnet","blocks":[{"type":"section","text":{)"
                            R"("type":"mrkdwn","text":"```)" +
                                text + R"(```"}}]})");
}

TEST_F(CritMsgTest, SecondMessageInsideTheWindowIsNeitherPrintedNorPosted) {
    write_secrets({{"slack_key", token}, {"testnet_slack_channel", "chan-t"}});
    ChatSink& sink = start_sink();
    set_up(QvChain::Testnet, "qv-visor");

    EXPECT_TRUE(alerted("first", t0));
    ASSERT_TRUE(sink.wait_requests(1));
    EXPECT_EQ(raise("second", at(10)), "");
    EXPECT_FALSE(alerted("third", at(300)));
    EXPECT_TRUE(alerted("fourth", at(301)));
    ASSERT_TRUE(sink.wait_requests(2));
    // The window counts from the last alert, not from the last message.
    EXPECT_FALSE(alerted("fifth", at(601)));
    EXPECT_TRUE(alerted("sixth", at(601.001)));
    ASSERT_TRUE(sink.wait_requests(3));
    EXPECT_THAT(posted_msgs(sink), UnorderedElementsAreArray({"first", "fourth", "sixth"}));
}

// The window lies on the visor's own timeline: wall-clock steps neither mute nor release alerts.
TEST_F(CritMsgTest, ClockStepsDoNotMoveTheWindow) {
    write_secrets({{"slack_key", token}, {"testnet_slack_channel", "chan-t"}});
    ChatSink& sink = start_sink();
    set_up(QvChain::Testnet, "qv-visor");
    const Time two_hours_back = t0.plus_secs(-7200);
    const Time two_hours_ahead = t0.plus_secs(7200);
    EXPECT_TRUE(alerted("first", t0));
    // Set forward two hours, ten seconds later: still inside the window.
    EXPECT_EQ(raise_at("forward", two_hours_ahead, mono_at(10)), "");
    // Set back two hours, 301 s after the first alert: the window has passed.
    EXPECT_THAT(raise_at("back", two_hours_back.plus_secs(301), mono_at(301)),
                HasSubstr("Alerting if slack configured: "));
    ASSERT_TRUE(sink.wait_requests(2));
    EXPECT_THAT(posted_msgs(sink), UnorderedElementsAreArray({"first", "back"}));
}

// An error page or any text that is not one address never becomes the host's address.
TEST_F(CritMsgTest, AddressLookupAcceptsOnlyAnAddress) {
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string ips;
    };
    const std::vector<Case> cases{
        {"an address", "198.51.100.7", 200, "ips=[10.1.2.3 198.51.100.7]"},
        {"an error status", "198.51.100.7", 502, "ips=[10.1.2.3 N/A]"},
        {"an error page", "<html>Bad Gateway</html>", 200, "ips=[10.1.2.3 N/A]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_echo(c.body, c.status);
        // Each case is a visor of its own: the alert an earlier one recorded must not mute it.
        std::filesystem::remove(crit::last_alert_fln());
        EXPECT_EXIT(
            {
                set_up(QvChain::Testnet, "qv-visor");
                std::fprintf(stderr, "%s\n", raise("m", t0).c_str());
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), HasSubstr(c.ips));
    }
}

// A disk that refuses the ignore file costs the alert nothing: one report on standard error,
// the alert still goes out, and the next message is not stopped either.
TEST_F(CritMsgTest, IgnoreFileThatCannotBeWrittenIsToldOnce) {
    write_secrets({{"slack_key", token}, {"testnet_slack_channel", "chan-t"}});
    const std::string dir = pelt + "/file_mod_time_tracker";
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(pelt + "/tmp");
    ASSERT_TRUE(qv_test::make_read_only(pelt));
    ChatSink& sink = start_sink();
    std::string err_text;
    {
        qv_test::FdCapture err(STDERR_FILENO, home / "stderr.txt");
        set_up(QvChain::Testnet, "qv-visor");
        EXPECT_TRUE(alerted("first", t0));
        EXPECT_TRUE(alerted("second", at(301)));
        err_text = err.text();
    }
    qv_test::make_writable(pelt);
    EXPECT_THAT(err_text, HasSubstr("alert ignore list not written, going on without one: "));
    // Two alerts, each refused its record: one line per cause all the same.
    EXPECT_THAT(err_text, HasSubstr("last critical alert not recorded, going on: "));
    EXPECT_EQ(std::count(err_text.begin(), err_text.end(), '\n'), 2) << err_text;
    ASSERT_TRUE(sink.wait_requests(2));
    EXPECT_FALSE(std::filesystem::exists(dir + "/crit_msg_ignore.json"));
}

TEST_F(CritMsgTest, IgnoreListDropsMatchingMessagesWithoutUsingTheWindow) {
    write_ignores(
        nlohmann::json::array(
            {
                {{"required_matches", {"child", "restarting"}}, {"until", at(100000).iso()}},
                {{"required_matches", {"expired"}}, {"until", at(-1).iso()}},
            })
            .dump());
    write_secrets({{"slack_key", token}, {"testnet_slack_channel", "chan-t"}});
    ChatSink& sink = start_sink();
    set_up(QvChain::Testnet, "qv-visor");

    struct Case {
        std::string msg;
        double when;
        bool alerted;
    };
    const std::vector<Case> cases{
        {"visor child in bad state, restarting", 0, false},
        {"restarting only", 1, true},  // the ignored message above opened no window
        {"child alone", 250, false},   // inside the window of the alert before
        {"child alone", 302, true},
        {"an expired entry has no effect", 700, true},
    };
    std::vector<std::string> want;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        EXPECT_EQ(alerted(c.msg, at(c.when)), c.alerted);
        if (c.alerted) want.push_back(c.msg);
    }
    ASSERT_TRUE(sink.wait_requests(want.size()));
    EXPECT_THAT(posted_msgs(sink), UnorderedElementsAreArray(want));
}

// The file is looked at only when an alert goes out, and a broken file keeps the old list.
TEST_F(CritMsgTest, IgnoreFileChangesTakeEffectAfterTheNextAlert) {
    write_secrets({{"slack_key", token}, {"testnet_slack_channel", "chan-t"}});
    ChatSink& sink = start_sink();
    set_up(QvChain::Testnet, "qv-visor");
    const std::string flaky =
        nlohmann::json::array({{{"required_matches", {"flaky"}}, {"until", at(100000).iso()}}})
            .dump();

    EXPECT_TRUE(alerted("first", at(0)));
    write_ignores(flaky);
    EXPECT_TRUE(alerted("flaky one", at(301)));  // checked against the list read before
    EXPECT_FALSE(alerted("flaky two", at(602)));
    write_ignores("[{\"required_matches\": [\"flaky\"], \"until\": ");  // cut short
    EXPECT_TRUE(alerted("steady", at(903)));
    EXPECT_FALSE(alerted("flaky three", at(1204)));
    write_ignores("[]");
    EXPECT_TRUE(alerted("other", at(1505)));
    EXPECT_TRUE(alerted("flaky four", at(1806)));

    ASSERT_TRUE(sink.wait_requests(5));
    EXPECT_THAT(posted_msgs(sink),
                UnorderedElementsAreArray({"first", "flaky one", "steady", "other", "flaky four"}));
}

TEST_F(CritMsgTest, MissingIgnoreFileIsCreatedEmpty) {
    const std::string fln = pelt + "/file_mod_time_tracker/crit_msg_ignore.json";
    ASSERT_FALSE(std::filesystem::exists(fln));
    EXPECT_EQ(raise("not production", t0), "");
    ASSERT_TRUE(std::filesystem::exists(fln));
    EXPECT_EQ(nlohmann::json::parse(qv_test::slurp(fln)), nlohmann::json::array());
}

TEST_F(CritMsgTest, UnreadableIgnoreFileAtStartIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write_ignores("[{\"required_matches\": 5}]");
    EXPECT_DEATH(crit_msg("m", "f.cpp", 1), "crit_msg_ignore\\.json");
}

TEST_F(CritMsgTest, FailingAddressCommandsGiveNA) {
    write_secrets({{"slack_key", token}, {"sandbox_slack_channel", "chan-s"}});
    fake_hostname("exit 1");  // the echo URL already points at a refused port
    ChatSink& sink = start_sink();
    set_up(QvChain::Sandbox, "qv-visor");
    EXPECT_THAT(raise("m", t0), HasSubstr(" label=qv-visor chain=Sandbox ips=[N/A N/A]: m "));
    ASSERT_TRUE(sink.wait_requests(1));
}

TEST_F(CritMsgTest, LocalChainStaysSilent) {
    write_secrets({{"slack_key", token},
                   {"mainnet_slack_channel", "chan-m"},
                   {"testnet_slack_channel", "chan-t"},
                   {"sandbox_slack_channel", "chan-s"}});
    const ChatSink& sink = start_sink();
    set_up(QvChain::Local, "qv-visor");
    EXPECT_EQ(raise("visor child in bad state, restarting", t0), "");
    EXPECT_EQ(raise("failed to spawn child, retrying", at(1000)), "");
    EXPECT_EQ(crit::alert_workers_running(), 0u);
    EXPECT_TRUE(sink.requests().empty());
}

// Every message ends as one of three outcomes in the metrics, counted once it is known.
TEST_F(CritMsgTest, OutcomesAreCounted) {
    write_secrets({{"slack_key", token}, {"testnet_slack_channel", "chan-t"}});
    ChatSink& sink = start_sink();
    set_up(QvChain::Testnet, "qv-visor");
    const auto counts = [] {
        const std::string text = metrics::render();
        std::vector<std::string> lines;
        for (const char* outcome : {"sent", "suppressed", "failed"}) {
            const std::string key =
                fmt::format("qv_visor_critical_messages_total{{outcome=\"{}\"}} ", outcome);
            const auto at = text.find(key) + key.size();
            lines.push_back(text.substr(at, text.find('\n', at) - at));
        }
        return lines;
    };

    EXPECT_TRUE(alerted("delivered", t0));
    ASSERT_TRUE(sink.wait_requests(1));
    EXPECT_TRUE(poll_until([] { return crit::alert_workers_running() == 0; }));
    EXPECT_FALSE(alerted("inside the window", at(10)));
    EXPECT_THAT(counts(), ::testing::ElementsAre("1", "1", "0"));

    sink.stop();  // the chat service goes away
    EXPECT_TRUE(alerted("lost", at(301)));
    EXPECT_TRUE(poll_until([] { return crit::alert_workers_running() == 0; }));
    EXPECT_THAT(counts(), ::testing::ElementsAre("1", "1", "1"));
}

// The alert worker gives up quietly; the caller returns at once and keeps alerting.
TEST_F(CritMsgTest, UnreachableChatServiceDoesNotReachTheCaller) {
    write_secrets({{"slack_key", token}, {"testnet_slack_channel", "chan-t"}});
    set_up(QvChain::Testnet, "qv-visor");  // the chat URL is the refused port

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(alerted("first", t0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(poll_until([] { return crit::alert_workers_running() == 0; }));
    EXPECT_TRUE(alerted("second", at(301)));
}

TEST_F(CritMsgTest, SlowChatServiceDoesNotDelayTheCaller) {
    write_secrets({{"slack_key", token}, {"testnet_slack_channel", "chan-t"}});
    ChatSink& sink =
        start_sink({.delay = 10.0, .body = std::nullopt, .status = 200, .body_bytes = 0});
    set_up(QvChain::Testnet, "qv-visor");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(alerted("slow", t0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // The request is out while the sink still holds its answer back.
    ASSERT_TRUE(sink.wait_requests(1));
    EXPECT_EQ(crit::alert_workers_running(), 1u);
    sink.stop();
}

struct ChannelCase {
    std::string name;
    QvChain chain;
    nlohmann::json channels;
    std::string want;
};

void PrintTo(const ChannelCase& c, std::ostream* os) {
    *os << c.name;
}

class ChannelTest : public CritMsgTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(ChannelTest, AlertGoesToTheChannelOfTheChain) {
    nlohmann::json secrets = GetParam().channels;
    secrets["slack_key"] = token;
    write_secrets(secrets);
    ChatSink& sink = start_sink();
    set_up(GetParam().chain, "qv-visor");
    EXPECT_TRUE(alerted("m", t0));
    ASSERT_TRUE(sink.wait_requests(1));
    const auto body = nlohmann::json::parse(sink.requests()[0].at("body").get<std::string>());
    EXPECT_EQ(body.at("channel"), GetParam().want);
}

const nlohmann::json all_channels{{"mainnet_slack_channel", "chan-m"},
                                  {"testnet_slack_channel", "chan-t"},
                                  {"sandbox_slack_channel", "chan-s"}};

INSTANTIATE_TEST_SUITE_P(
    Chains, ChannelTest,
    ::testing::Values(ChannelCase{"Mainnet", QvChain::Mainnet, all_channels, "chan-m"},
                      ChannelCase{"Testnet", QvChain::Testnet, all_channels, "chan-t"},
                      ChannelCase{"Sandbox", QvChain::Sandbox, all_channels, "chan-s"},
                      ChannelCase{"TestnetFallsBackToMainnet",
                                  QvChain::Testnet,
                                  {{"mainnet_slack_channel", "chan-m"}},
                                  "chan-m"},
                      ChannelCase{"MainnetWithoutItsChannel",
                                  QvChain::Mainnet,
                                  {{"testnet_slack_channel", "chan-t"}},
                                  ""},
                      ChannelCase{
                          "NullMeansAbsent",
                          QvChain::Sandbox,
                          {{"mainnet_slack_channel", "chan-m"}, {"sandbox_slack_channel", nullptr}},
                          "chan-m"}),
    [](const auto& info) { return info.param.name; });

// Without a token, or on the dummy scratch host, the notice is printed and nothing is sent.
struct SilentWorkerCase {
    std::string name;
    bool with_token;
    bool scratch_dummy;
};

void PrintTo(const SilentWorkerCase& c, std::ostream* os) {
    *os << c.name;
}

class SilentWorkerTest : public CritMsgTest,
                         public ::testing::WithParamInterface<SilentWorkerCase> {};

TEST_P(SilentWorkerTest, NoticeIsPrintedButNothingIsPosted) {
    nlohmann::json secrets{{"testnet_slack_channel", "chan-t"}};
    if (GetParam().with_token) secrets["slack_key"] = token;
    write_secrets(secrets);
    if (GetParam().scratch_dummy) {
        std::filesystem::create_directories(pelt + "/code");
        qv_test::replace_file(pelt + "/code/static_config",
                              R"({"aws_name": "ScratchDummy", "home_exch": null})");
        qv_test::replace_file(pelt + "/aws_name", "ScratchDummy\n");
    }
    const ChatSink& sink = start_sink();
    set_up(QvChain::Testnet, "qv-visor");
    EXPECT_TRUE(alerted("m", t0));
    ASSERT_TRUE(poll_until([] { return crit::alert_workers_running() == 0; }));
    EXPECT_TRUE(sink.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Hosts, SilentWorkerTest,
                         ::testing::Values(SilentWorkerCase{"NoToken", false, false},
                                           SilentWorkerCase{"ScratchDummy", true, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace base
