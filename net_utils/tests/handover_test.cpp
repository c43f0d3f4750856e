#include "handover.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "io.hpp"
#include "proc.hpp"
#include "system.hpp"

namespace net_utils {
namespace {

using ::testing::HasSubstr;

constexpr std::int64_t k_now = 5'000'000'000'000;  // the monotonic clock, ns
const std::string k_binary = "/srv/qv/bin/qv-node";
const std::string k_sha = std::string(64, 'a');

Handover full_record() {
    Handover h;
    h.visor_pid = 4242;
    h.program = "/srv/qv/bin/qv-visor";
    h.binary_path = k_binary;
    h.node = HandoverNode{
        .pid = 4300,
        .start_ticks = 987654,
        .err_fln = "/srv/qv/data/visor_child_stderr/20250129/7/2025-01-09T06:31:56Z",
        .start_time_unix_nanos = 1736404316123000000,
        .start_mono_nanos = k_now - 600'000'000'000,
        .last_advance_mono_nanos = k_now - 2'000'000'000,
        .highest_consensus_unix_nanos = 1736404900000000000,
        .args = {"--chain", "Testnet", "run-non-validator"},
    };
    h.n_restarts = 3;
    h.active_binary_height = 7;
    h.installed_sha256 = k_sha;
    h.last_crit_alert_mono_nanos = k_now - 60'000'000'000;
    h.notify_socket = "/run/systemd/notify";
    h.watchdog_usec = 300'000'000;
    return h;
}

World matching_world() {
    return World{.self = 4242,
                 .now_mono_nanos = k_now,
                 .binary_path = k_binary,
                 .binary_sha256 = k_sha,
                 .node = NodeSeen{NodeSeen::Kin::running, 987654, k_binary}};
}

TEST(HandoverRecord, RendersAndParsesBackWhole) {
    Handover bare;
    bare.visor_pid = 1;
    bare.binary_path = k_binary;
    for (const Handover& h : {full_record(), bare}) {
        const auto parsed = parse_handover(render_handover(h));
        ASSERT_TRUE(parsed) << parsed.error().msg;
        EXPECT_EQ(*parsed, h);
    }
}

TEST(HandoverRecord, EveryMalformedFieldIsNamed) {
    const nlohmann::json good = nlohmann::json::parse(render_handover(full_record()));
    struct Case {
        std::function<void(nlohmann::json&)> spoil;
        std::string why;
    };
    const std::vector<Case> cases{
        {[](auto& j) { j["format"] = 2; }, "format 2 is not 1"},
        {[](auto& j) { j.erase("visor_pid"); }, "no \"visor_pid\""},
        {[](auto& j) { j["visor_pid"] = "4242"; }, "\"visor_pid\" is not an integer"},
        {[](auto& j) { j["visor_pid"] = 1LL << 40; }, "\"visor_pid\""},
        {[](auto& j) { j["n_restarts"] = -1; }, "\"n_restarts\" is not an unsigned integer"},
        {[](auto& j) { j["program"] = nullptr; }, "\"program\" is not text"},
        {[](auto& j) { j.erase("node"); }, "no \"node\""},
        {[](auto& j) { j["node"] = 4300; }, "\"node\" is not an object"},
        {[](auto& j) { j["node"]["pid"] = 0; }, "\"pid\" is not a process id"},
        {[](auto& j) { j["node"]["start_ticks"] = 1.5; }, "\"start_ticks\""},
        {[](auto& j) { j["node"]["args"] = "--chain"; }, "\"args\" is not a list"},
        {[](auto& j) { j["node"]["args"][0] = 1; }, "\"args\" holds something"},
        {[](auto& j) { j["installed_sha256"] = 7; }, "\"installed_sha256\" is not text"},
        {[](auto& j) { j["watchdog_usec"] = true; }, "\"watchdog_usec\""},
    };
    for (const Case& c : cases) {
        nlohmann::json j = good;
        c.spoil(j);
        const auto parsed = parse_handover(j.dump());
        ASSERT_FALSE(parsed) << c.why;
        EXPECT_THAT(parsed.error().msg, HasSubstr(c.why));
    }
    for (const std::string bytes : {"", "{", "[]", "\"x\""}) EXPECT_FALSE(parse_handover(bytes));
    EXPECT_THAT(parse_handover(std::string(k_handover_cap + 1, ' ')).error().msg,
                HasSubstr("more than"));
}

TEST(CheckHandover, EachFieldIsCheckedAgainstTheWorld) {
    struct Case {
        const char* what;
        std::function<void(Handover&, World&)> change;
        const char* why;  // nullptr: the record holds
    };
    const std::vector<Case> cases{
        {"as written", [](Handover&, World&) {}, nullptr},
        {"another process's record", [](Handover&, World& w) { w.self = 99; },
         "written by pid 4242"},
        {"another install", [](Handover&, World& w) { w.binary_path = "/opt/qv-node"; },
         "is not this install's"},
        {"not our child (reused pid)",
         [](Handover&, World& w) { w.node.kin = NodeSeen::Kin::not_child; },
         "is not an unreaped child"},
        {"started later (reused pid)", [](Handover&, World& w) { w.node.start_ticks = 987655; },
         "did not start at the recorded time"},
        {"start time unreadable", [](Handover&, World& w) { w.node.start_ticks.reset(); },
         "did not start at the recorded time"},
        {"another program", [](Handover&, World& w) { w.node.exe = "/usr/bin/sleep"; },
         "runs \"/usr/bin/sleep\""},
        {"its binary replaced since it started",
         [](Handover&, World& w) { w.node.exe = k_binary + " (deleted)"; }, nullptr},
        {"ended during the reload: no program to read",
         [](Handover&, World& w) {
             w.node = {NodeSeen::Kin::exited, 987654, ""};
         },
         nullptr},
        {"installed build replaced by hand",
         [](Handover&, World& w) { w.binary_sha256 = std::string(64, 'b'); },
         "installed build 7 does not match"},
        {"binary gone", [](Handover&, World& w) { w.binary_sha256.reset(); },
         "installed build 7 does not match"},
        {"a height without a digest", [](Handover& h, World&) { h.installed_sha256.reset(); },
         "installed build 7 does not match"},
        {"nothing installed, nothing claimed",
         [](Handover& h, World& w) {
             h.installed_sha256.reset();
             h.active_binary_height = 0;
             w.binary_sha256.reset();
         },
         nullptr},
        {"an alert ahead of the clock",
         [](Handover& h, World&) { h.last_crit_alert_mono_nanos = k_now + 1; }, "in the future"},
        {"a spawn ahead of the clock",
         [](Handover& h, World&) { h.node->start_mono_nanos = k_now + 1; }, "in the future"},
        {"progress before the spawn",
         [](Handover& h, World&) {
             h.node->last_advance_mono_nanos = h.node->start_mono_nanos - 1;
         },
         "progressed before it started"},
        {"a relative error-stream path", [](Handover& h, World&) { h.node->err_fln = "data/x"; },
         "not a full path"},
        {"a notify socket that is none",
         [](Handover& h, World&) { h.notify_socket = "run/notify"; }, "notify socket"},
        {"a watchdog of no period", [](Handover& h, World&) { h.watchdog_usec = 0; },
         "watchdog period"},
        {"no node handed over, whatever the table shows",
         [](Handover& h, World& w) {
             h.node.reset();
             w.node = {};
         },
         nullptr},
    };
    for (const Case& c : cases) {
        Handover h = full_record();
        World w = matching_world();
        c.change(h, w);
        const auto checked = check_handover(h, w);
        if (c.why == nullptr) {
            EXPECT_TRUE(checked) << c.what << ": " << checked.error().msg;
        } else {
            ASSERT_FALSE(checked) << c.what;
            EXPECT_THAT(checked.error().msg, HasSubstr(c.why)) << c.what;
        }
    }
}

TEST(ReexecFds, OnlyTwoDistinctDescriptorsAboveTheStandardStreams) {
    const auto fds = parse_reexec_fds("4,9");
    ASSERT_TRUE(fds);
    EXPECT_EQ(fds->lock_fd, 4);
    EXPECT_EQ(fds->record_fd, 9);
    EXPECT_EQ(render_reexec_fds(*fds), "4,9");
    for (const char* bad : {"", "4", "4,", ",9", "4,4", "2,9", "4,1", "-4,9", "4,9,10", "a,b",
                            " 4,9", "4,99999999999"})
        EXPECT_FALSE(parse_reexec_fds(bad)) << bad;
    EXPECT_FALSE(parse_reexec_fds(nullptr));
}

TEST(SealedRecord, OnlyASealedMemoryFileIsRead) {
    const auto sealed = seal_record(R"({"format": 1})");
    ASSERT_TRUE(sealed) << sealed.error().msg;
    EXPECT_EQ(::fcntl(sealed->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(read_sealed_record(sealed->get()), R"({"format": 1})");
    // Nobody changes it once sealed, its writer included.
    EXPECT_LT(::pwrite(sealed->get(), "x", 1, 0), 0);

    base::UniqueFd plain(::memfd_create("plain", MFD_CLOEXEC));
    ASSERT_TRUE(base::write_all(plain.get(), "{}"));
    base::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    for (const int fd : {plain.get(), null.get(), 999}) {
        const auto read = read_sealed_record(fd);
        ASSERT_FALSE(read) << fd;
        EXPECT_THAT(read.error().msg, HasSubstr("is not a sealed record"));
    }
}

TEST(SeeNode, AnUnreapedChildIsSeenRunningThenExitedAndOthersNotAtAll) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const NodeSeen running = see_node(child);
    EXPECT_EQ(running.kin, NodeSeen::Kin::running);
    const auto stat = base::proc::stat_of(child);
    ASSERT_TRUE(stat);
    EXPECT_EQ(running.start_ticks, stat->start_ticks);
    EXPECT_EQ(running.exe, std::filesystem::read_symlink("/proc/self/exe").string());

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    const NodeSeen exited = see_node(child);
    EXPECT_EQ(exited.kin, NodeSeen::Kin::exited);
    EXPECT_EQ(exited.start_ticks, running.start_ticks);
    // Seen, and still there to be collected.
    EXPECT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(see_node(child).kin, NodeSeen::Kin::not_child);
    // Init is nobody's child here.
    EXPECT_EQ(see_node(1).kin, NodeSeen::Kin::not_child);
}

}  // namespace
}  // namespace net_utils
