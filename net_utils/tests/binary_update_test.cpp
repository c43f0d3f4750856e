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
