/*
 * Tests service manager notification. Environment texts are parsed into a NotifyTarget of socket
 * name and optional watchdog period, and single datagrams go to path or abstract Unix sockets.
 * Notifier drops repeated READY and unchanged STATUS, brackets a reload, thins watchdog pings and
 * reports a failed send once per cause. The free notify_* functions keep working after
 * take_notify_environment clears the variables. Listener stands in for the manager: it binds a
 * datagram socket under a per-process name and drains, without blocking, whatever has been queued,
 * so each test can compare the exact sequence of messages.
 */
#include "sd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "io.hpp"

namespace base::sd {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The service manager's end: a datagram socket bound to a path or an abstract name.
class Listener {
  public:
    // A leading '@' becomes a NUL byte, which makes the name abstract; the length covers only the
    // name's bytes, with no terminator, so the bound name is exactly the given one.
    explicit Listener(std::string name) : name_(std::move(name)) {
        fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        EXPECT_GE(fd_.get(), 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name_.data(), name_.size());
        socklen_t len = offsetof(sockaddr_un, sun_path) + name_.size();
        if (name_[0] == '@') addr.sun_path[0] = '\0';
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0)
            << std::strerror(errno);
    }
    ~Listener() {
        // Only a path socket leaves a file behind; an abstract name disappears with its socket.
        if (name_[0] == '/') ::unlink(name_.c_str());
    }
    const std::string& name() const { return name_; }

    // Every datagram queued so far: a local send is queued before sendto returns.
    std::vector<std::string> received() {
        std::vector<std::string> out;
        char buf[4096];
        for (;;) {
            // MSG_DONTWAIT makes an empty queue return -1 instead of blocking, which ends the
            // drain.
            const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            out.emplace_back(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    std::string name_;
    UniqueFd fd_;
};

std::string abstract_name(std::string_view tag) {
    // The process ID and the tag keep names apart between tests and between test processes running
    // at once.
    return fmt::format("@qv-sd-test-{}-{}", ::getpid(), tag);
}

std::string path_name(std::string_view tag) {
    return (std::filesystem::path(testing::TempDir()) / fmt::format("sd-{}-{}", ::getpid(), tag))
        .string();
}

TEST(NotifyTarget, FromTheEnvironmentTexts) {
    struct Case {
        const char* socket;
        const char* usec;
        const char* pid;
        std::string want_socket;
        std::optional<std::chrono::microseconds> want_watchdog;
    };
    // A watchdog is set only when the period is a positive whole number of microseconds and the
    // pid text is either absent or equal to our own pid, 4242; 30000000 µs is 30 s.
    const std::vector<Case> cases{
        {nullptr, nullptr, nullptr, "", std::nullopt},
        {"/run/systemd/notify", nullptr, nullptr, "/run/systemd/notify", std::nullopt},
        {"@sock", "30000000", nullptr, "@sock", 30s},
        {"@sock", "30000000", "4242", "@sock", 30s},
        // Another process's watchdog, or a period that is not a positive whole number.
        {"@sock", "30000000", "4243", "@sock", std::nullopt},
        {"@sock", "30000000", "x", "@sock", std::nullopt},
        {"@sock", "0", nullptr, "@sock", std::nullopt},
        {"@sock", "-5", nullptr, "@sock", std::nullopt},
        {"@sock", "30s", nullptr, "@sock", std::nullopt},
        {"@sock", "", nullptr, "@sock", std::nullopt},
    };
    for (const Case& c : cases) {
        // Our own pid is passed in, so nothing is read from the real environment.
        const NotifyTarget t = notify_target_of(c.socket, c.usec, c.pid, 4242);
        EXPECT_EQ(t.socket, c.want_socket) << (c.usec ? c.usec : "-");
        EXPECT_EQ(t.watchdog, c.want_watchdog)
            << (c.usec ? c.usec : "-") << " " << (c.pid ? c.pid : "-");
    }
}

TEST(SendNotify, ReachesPathAndAbstractSockets) {
    for (const std::string& name : {path_name("path"), abstract_name("abstract")}) {
        Listener listener(name);
        ASSERT_TRUE(send_notify(name, "READY=1").has_value()) << name;
        ASSERT_TRUE(send_notify(name, "STATUS=node pid 7").has_value()) << name;
        EXPECT_THAT(listener.received(), ElementsAre("READY=1", "STATUS=node pid 7")) << name;
    }
}

TEST(SendNotify, FailuresSayWhy) {
    struct Case {
        std::string socket;
        std::string want;
    };
    // A relative path and a bare "@" are refused before any send; a 201-byte path does not fit
    // sun_path; an unbound path gives the no-such-file error, while an unbound abstract name gives
    // connection refused.
    const std::vector<Case> cases{
        {"relative/notify", "not a socket path or abstract name"},
        {"@", "not a socket path or abstract name"},
        {"/" + std::string(200, 'x'), "socket name too long"},
        {path_name("nobody-listens"), "No such file or directory"},
        {abstract_name("nobody-listens"), "Connection refused"},
    };
    for (const Case& c : cases) {
        const auto sent = send_notify(c.socket, "READY=1");
        ASSERT_FALSE(sent.has_value()) << c.socket;
        EXPECT_THAT(sent.error().msg, HasSubstr(c.want)) << c.socket;
    }
}

TEST(Notifier, ReadyOnceStatusOnChange) {
    Listener listener(abstract_name("notifier"));
    Notifier n(NotifyTarget{listener.name(), std::nullopt});
    // The second ready and the repeated status are dropped, but going back to "node pid 7" after a
    // change is sent again.
    n.ready();
    n.status("node pid 7");
    n.status("node pid 7");
    n.ready();
    n.status("node pid 8");
    n.status("node pid 7");
    // No watchdog was armed: no ping, however often asked.
    n.watchdog();
    EXPECT_THAT(listener.received(), ElementsAre("READY=1", "STATUS=node pid 7",
                                                 "STATUS=node pid 8", "STATUS=node pid 7"));
}

TEST(Notifier, AReloadIsBracketedAndReadyIsSentAgain) {
    Listener listener(abstract_name("reload"));
    Notifier n(NotifyTarget{listener.name(), std::nullopt});
    n.ready();
    // The stamp travels in the same datagram as RELOADING=1, and after it exactly one READY=1 goes
    // out again.
    n.reloading(123456789);
    n.ready();
    n.ready();
    EXPECT_THAT(listener.received(),
                ElementsAre("READY=1", "RELOADING=1\nMONOTONIC_USEC=123456789", "READY=1"));
    // What an exec hands to the next image is what this one was given.
    EXPECT_EQ(n.target().socket, listener.name());
}

TEST(Notifier, WatchdogPingsAreThinnedToAQuarterPeriod) {
    Listener listener(abstract_name("watchdog"));
    Notifier n(NotifyTarget{listener.name(), 2s});
    // Made-up time points, passed in directly, test the thinning without any real waiting.
    const auto t0 = Notifier::Clock::time_point{} + 1000s;
    // 2 s period: at most one ping per 500 ms.
    for (const auto at : {0ms, 100ms, 499ms, 500ms, 900ms, 1000ms, 5000ms}) n.watchdog(t0 + at);
    EXPECT_THAT(listener.received(),
                ElementsAre("WATCHDOG=1", "WATCHDOG=1", "WATCHDOG=1", "WATCHDOG=1"));

    // A long period still gets a ping a second, so that a short pause never looks like a stall.
    Notifier slow(NotifyTarget{listener.name(), 600s});
    // A quarter of 600 s would be 150 s, but the spacing is capped at one second: 0 is sent, 999
    // is dropped and 1000 is sent.
    for (const auto at : {0ms, 999ms, 1000ms}) slow.watchdog(t0 + at);
    EXPECT_THAT(listener.received(), ElementsAre("WATCHDOG=1", "WATCHDOG=1"));
}

TEST(Notifier, WithoutSocketNothingIsSent) {
    Notifier n(NotifyTarget{"", 2s});
    // Stdout is captured to show that without a socket not even an error is reported.
    testing::internal::CaptureStdout();
    n.ready();
    n.status("x");
    n.watchdog();
    EXPECT_THAT(testing::internal::GetCapturedStdout(), IsEmpty());
}

TEST(Notifier, ALostMessageIsReportedOncePerCause) {
    // No socket is bound under this name, so every send is refused; three failures with the same
    // cause must produce a single report.
    Notifier n(NotifyTarget{abstract_name("gone"), 2s});
    testing::internal::CaptureStdout();
    n.status("a");
    n.status("b");
    n.ready();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("could not notify the service manager"));
    EXPECT_THAT(out, HasSubstr("Connection refused"));
    // The first and last occurrence being the same shows that the report appears exactly once.
    EXPECT_EQ(out.find("could not notify"), out.rfind("could not notify")) << out;
}

TEST(TakeNotifyEnvironment, TheNodeDoesNotInheritIt) {
    Listener listener(abstract_name("env"));
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", listener.name().c_str(), 1), 0);
    ASSERT_EQ(::setenv("WATCHDOG_USEC", "10000000", 1), 0);
    ASSERT_EQ(::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1), 0);
    // The variables are gone afterwards, yet the free functions still reach the listener, so the
    // target they read was kept inside the process.
    take_notify_environment();
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"})
        EXPECT_EQ(std::getenv(name), nullptr) << name;
    notify_ready();
    notify_watchdog();
    notify_status("up");
    EXPECT_THAT(listener.received(), ElementsAre("READY=1", "WATCHDOG=1", "STATUS=up"));
}

}  // namespace
}  // namespace base::sd
