// The visor's locks taken from many threads at once: critical messages raised by several threads
// (each one taking the critical-message lock, then the constants' lock through the log upkeep,
// and starting a detached alert worker that posts to the chat sink), while another thread keeps
// switching the log date and the loop writes console lines. Built with ThreadSanitizer this is
// where a data race or a lock-order inversion among them shows.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "c.hpp"
#include "chat_sink.hpp"
#include "crit_msg.hpp"
#include "crit_msg_testing.hpp"
#include "log/handle.hpp"
#include "lu.hpp"
#include "qv_test.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;
using qv_test::ChatSink;
using qv_test::poll_until;
using qv_test::TempDir;
using qv_test::TestCa;

constexpr int k_raisers = 4;
constexpr int k_messages = 6;  // per raiser
constexpr int k_console_lines = 200;

TEST(LockOrder, CriticalMessagesLogDateSwitchesAndConsoleLinesAtOnce) {
    const TempDir home;
    const std::string pelt = home / "pelt";
    fs::create_directories(pelt + "/code");
    ::setenv("HOME", home.path().c_str(), 1);
    const TestCa ca{home.path(), "trusted"};
    const TestCa::Leaf leaf = ca.issue("sink", "IP:127.0.0.1");
    ::setenv("SSL_CERT_FILE", ca.ca_pem().c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    ChatSink sink(home.path(), leaf, {});
    ::setenv("QV_VISOR_CHAT_URL", sink.url().c_str(), 1);
    qv_test::RefusingPort refusing;
    ::setenv("QV_VISOR_IP_ECHO_URL", refusing.url().c_str(), 1);
    qv_test::replace_file(pelt + "/api_secrets.json",
                          R"({"slack_key": "xoxb-lock-order", "testnet_slack_channel": "C042"})");

    log::LogSettings settings;
    settings.custom_dir = pelt + "/data/log/visor";
    log::enable_log(settings);
    // Every message lands more than the alert interval after any earlier one, so each that
    // wins the lock in time order starts a worker.
    std::atomic<int> tick{0};
    const Time t0 = Time::from_unix_secs(1736404316);
    crit::set_clock([&] { return t0.plus_secs(std::int64_t{400} * tick.fetch_add(1)); });
    crit::set_alert_pauses({0.001});
    set_up(QvChain::Testnet, "qv-visor");

    qv_test::FdCapture out(STDOUT_FILENO, home / "stdout.txt");
    std::atomic<bool> raising{true};
    std::vector<std::thread> threads;
    for (int r = 0; r < k_raisers; ++r) {
        threads.emplace_back([r] {
            for (int m = 0; m < k_messages; ++m)
                crit_msg(fmt::format("raiser {} message {}", r, m), __FILE__, __LINE__);
        });
    }
    // The date thread goes back and forth between two days; the upkeep of the workers brings
    // it back to today in between.
    std::thread dates([&] {
        const log::Date today = log::utc_today();
        const log::Date next{std::chrono::sys_days{today} + std::chrono::days{1}};
        for (int i = 0; raising.load(); ++i) {
            log::roll_if_new_day_on(i % 2 == 0 ? next : today);
            log::upkeep();
        }
    });
    std::thread loop([] {
        for (int i = 0; i < k_console_lines; ++i)
            lu::warn("loop line", {fmt::format("[i: {}]", i)});
    });
    for (auto& t : threads) t.join();
    loop.join();
    raising.store(false);
    dates.join();
    ASSERT_TRUE(
        poll_until([] { return crit::alert_workers_running() == 0; }, std::chrono::seconds(60)));
    const std::string printed = out.text();
    crit::set_clock({});

    // Every console line arrived whole: the loop's lines and one notice per alert, each followed
    // by its empty line.
    std::istringstream lines(printed);
    int loop_lines = 0, notices = 0, other = 0;
    const std::string loop_form = R"([^[:space:]]+Z WARN >>> .* @@ loop line @@ \[i: [0-9]+\])";
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        if (qv_test::full_match(line, loop_form))
            ++loop_lines;
        else if (line.find("Alerting if slack configured: ") != std::string::npos)
            ++notices;
        else
            ++other;
    }
    EXPECT_EQ(loop_lines, k_console_lines);
    EXPECT_GE(notices, 1);
    EXPECT_EQ(other, 0) << printed;
    // Each notice became exactly one post.
    EXPECT_TRUE(sink.wait_requests(static_cast<std::size_t>(notices)));
    sink.stop();
    EXPECT_EQ(sink.requests().size(), static_cast<std::size_t>(notices));
    EXPECT_TRUE(fs::exists(pelt + "/data/log/visor/warn/" + log::date_text(log::utc_today())));
}

}  // namespace
}  // namespace base
