#include "health.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure.hpp"
#include "io.hpp"
#include "qv_test.hpp"

namespace net_utils {
namespace {

namespace fs = std::filesystem;

TEST(JudgeHealth, Boundaries) {
    struct Case {
        const char* name;
        HealthObservation obs;
        HealthVerdict want;
    };
    const Case cases[] = {
        {"healthy: advanced 30 s ago, half the memory",
         {true, 3600, 30, 0.5},
         {false, false, false, false}},
        {"899 s since spawn, never advanced (no state file)",
         {true, 899, 899, 0.5},
         {false, false, false, false}},
        {"900 s since spawn is not yet late", {true, 900, 900, 0.5}, {false, false, false, false}},
        {"901 s since spawn, never advanced", {true, 901, 901, 0.5}, {true, false, true, true}},
        {"standing still for 599 s", {true, 3600, 599, 0.5}, {false, false, false, false}},
        {"standing still for 601 s", {true, 3600, 601, 0.5}, {true, false, true, true}},
        {"standing still for 601 s, but only 900 s since spawn",
         {true, 900, 601, 0.5},
         {false, false, false, false}},
        {"memory exactly at the threshold", {true, 3600, 30, 0.95}, {false, false, false, false}},
        {"memory just above the threshold",
         {true, 3600, 30, std::nextafter(0.95, 1.0)},
         {false, true, true, true}},
        {"node gone, 10 s after spawn exactly", {false, 10, 10, 0.5}, {false, false, true, false}},
        {"node gone, 10 s and 1 ns after spawn",
         {false, 10.000000001, 10, 0.5},
         {false, false, true, true}},
        {"first iteration within the quiet period",
         {false, 3, 3, 0.0},
         {false, false, true, false}},
        {"low memory right after a spawn", {true, 2, 2, 0.99}, {false, true, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HealthVerdict got = judge_health(c.obs);
        EXPECT_EQ(got.child_stuck, c.want.child_stuck);
        EXPECT_EQ(got.child_low_memory, c.want.child_low_memory);
        EXPECT_EQ(got.restart, c.want.restart);
        EXPECT_EQ(got.alert, c.want.alert);
    }
}

// Progress is the consensus time rising above everything read since the node's start, wherever
// that time lies against the wall clock.
TEST(Progress, AdvancesOnlyWhenTheConsensusTimeRises) {
    using Mono = Progress::Mono;
    const Mono t0{};
    const auto at = [&](double secs) {
        return t0 + std::chrono::duration_cast<Mono::duration>(std::chrono::duration<double>(secs));
    };
    const base::Time wall = *base::Time::parse_iso("2024-05-01T12:00:00");
    struct Reading {
        double at_secs;
        std::optional<base::Time> consensus;
    };
    struct Case {
        const char* name;
        std::vector<Reading> readings;
        double asked_at;
        double want_secs_since_advance;
    };
    const Case cases[] = {
        {"catching up, an hour behind but advancing",
         {{5, wall.plus_secs(-3600)}, {10, wall.plus_secs(-3590)}, {700, wall.plus_secs(-3000)}},
         1000,
         300},
        {"a day ahead and frozen",
         {{5, wall.plus_secs(86400)}, {10, wall.plus_secs(86400)}, {700, wall.plus_secs(86400)}},
         1000,
         1000},
        {"the first reading is a baseline, not an advance", {{5, wall}}, 700, 700},
        {"back and up again, not above the highest",
         {{5, wall}, {10, wall.plus_secs(-100)}, {20, wall}},
         600,
         600},
        {"back, then above the highest",
         {{5, wall}, {10, wall.plus_secs(-100)}, {20, wall.plus_secs(1)}},
         600,
         580},
        {"a missing file forgets nothing",
         {{5, wall}, {10, wall.plus_secs(1)}, {20, std::nullopt}},
         600,
         590},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Progress p(t0);
        for (const auto& r : c.readings) p.observe(r.consensus, at(r.at_secs));
        EXPECT_DOUBLE_EQ(p.secs_since_advance(at(c.asked_at)), c.want_secs_since_advance);
    }
}

// A new node starts from a clean slate: the previous node's time is no baseline for it, and its
// time to advance counts from its own start.
TEST(Progress, ANewNodeStartsItsOwnCount) {
    using Mono = Progress::Mono;
    const Mono t0{};
    const base::Time wall = *base::Time::parse_iso("2024-05-01T12:00:00");
    Progress p(t0);
    p.observe(wall, t0 + std::chrono::seconds(1));
    p.observe(wall.plus_secs(10), t0 + std::chrono::seconds(2));
    p.node_started(t0 + std::chrono::seconds(100));
    EXPECT_DOUBLE_EQ(p.secs_since_advance(t0 + std::chrono::seconds(100)), 0.0);
    // A fresh sync starts far behind: its first reading is its baseline, its second an advance.
    p.observe(wall.plus_secs(-86400), t0 + std::chrono::seconds(105));
    EXPECT_DOUBLE_EQ(p.secs_since_advance(t0 + std::chrono::seconds(110)), 10.0);
    p.observe(wall.plus_secs(-86399), t0 + std::chrono::seconds(110));
    EXPECT_DOUBLE_EQ(p.secs_since_advance(t0 + std::chrono::seconds(110)), 0.0);
}

TEST(PlainDecimal, ShortestWithoutExponent) {
    struct Case {
        double value;
        const char* want;
    };
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {1.0, "1"},
        {0.5, "0.5"},
        {0.968, "0.968"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-7, "0.0000001"},
        {1.5e-10, "0.00000000015"},
        {-0.25, "-0.25"},
        {123456789.0, "123456789"},
        {1e21, "1000000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        const std::string got = plain_decimal(c.value);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(std::stod(got), c.value);
    }
}

TEST(MemoryUsage, FromProbeOutput) {
    struct Case {
        const char* output;
        double total_gib;
        double want;
    };
    const Case cases[] = {
        {"2048", 64.0, 0.968},  // counts as low memory although 1/32 of the memory is free
        {"  23779\n", 24.0, 1.0 - 23.779 / 24.0},
        {"0", 8.0, 1.0},
        {"512.5", 1.0, 1.0 - 0.5125},
        {"", 64.0, 0.0},
        {"available", 64.0, 0.0},
        {"12abc", 64.0, 0.0},
        {"1024", 0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_DOUBLE_EQ(memory_usage_from_free(c.output, c.total_gib), c.want);
    }
}

class TotalMemory : public ::testing::Test {
  protected:
    // A file under this case's directory, written whole; its path.
    std::string put(const std::string& rel, std::string_view bytes) const {
        const fs::path p = root_ / rel;
        qv_test::put(p, bytes);
        return p.string();
    }

    const qv_test::TempDir tmp_{"health_test.XXXXXX"};
    const fs::path root_ = tmp_.path();
};

TEST_F(TotalMemory, LoweredToTheControlGroupLimit) {
    constexpr std::uint64_t gib = 1ULL << 30;
    const std::string meminfo = "MemFree:  100 kB\nMemTotal:       8388608 kB\nSwapTotal: 0 kB\n";
    struct Case {
        const char* name;
        std::optional<std::string> meminfo, v2_current, v2_max, v1_usage, v1_limit;
        std::uint64_t want;
    };
    const std::string two_gib = std::to_string(2 * gib);
    const std::string one_gib = std::to_string(gib);
    const Case cases[] = {
        {"no control group files", meminfo, {}, {}, {}, {}, 8 * gib},
        {"v2 limit smaller", meminfo, "12345", two_gib + "\n", {}, {}, 2 * gib},
        {"v2 limit larger", meminfo, "12345", std::to_string(16 * gib), {}, {}, 8 * gib},
        {"v2 unlimited", meminfo, "12345", "max\n", {}, {}, 8 * gib},
        {"v2 limit without usage", meminfo, {}, two_gib, {}, {}, 8 * gib},
        {"v1 limit smaller", meminfo, {}, {}, "999", one_gib, gib},
        {"v1 limit effectively unlimited", meminfo, {}, {}, "999", "9223372036854771712", 8 * gib},
        {"v2 wins over v1", meminfo, "1", two_gib, "1", one_gib, 2 * gib},
        {"v2 unlimited falls back to v1", meminfo, "1", "max", "1", one_gib, gib},
        {"no MemTotal", "MemFree: 100 kB\n", {}, {}, {}, {}, 0},
        {"no meminfo", {}, "1", one_gib, {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "case");
        fs::create_directories(root_ / "case/cgroup");
        if (c.meminfo) put("case/meminfo", *c.meminfo);
        if (c.v2_current) put("case/cgroup/memory.current", *c.v2_current);
        if (c.v2_max) put("case/cgroup/memory.max", *c.v2_max);
        if (c.v1_usage) put("case/cgroup/memory/memory.usage_in_bytes", *c.v1_usage);
        if (c.v1_limit) put("case/cgroup/memory/memory.limit_in_bytes", *c.v1_limit);
        EXPECT_EQ(
            total_memory_bytes((root_ / "case/meminfo").string(), (root_ / "case/cgroup").string()),
            c.want);
    }
}

TEST_F(TotalMemory, HostProbeAgreesWithFree) {
    ::setenv("HOME", root_.c_str(), 1);
    EXPECT_DOUBLE_EQ(total_memory_gib(),
                     static_cast<double>(total_memory_bytes("/proc/meminfo", "/sys/fs/cgroup")) /
                         static_cast<double>(1ULL << 30));
    FILE* pipe = ::popen("free -m | awk 'NR==2 {print $NF}'", "re");
    ASSERT_NE(pipe, nullptr);
    double available_mib = -1;
    const int scanned = std::fscanf(pipe, "%lf", &available_mib);
    ::pclose(pipe);
    ASSERT_EQ(scanned, 1);
    const double want = 1.0 - (available_mib / 1000.0) / total_memory_gib();
    // Memory moves a little between the two probes.
    EXPECT_NEAR(host_memory_usage(), want, 0.02);
}

TEST(MemoryUsedRatio, OneMinusAvailableOverTotal) {
    struct Case {
        const char* name;
        std::string meminfo;
        std::optional<double> want;
    };
    const std::vector<Case> cases{
        {"63 of 64 GiB available",
         "MemTotal: 67108864 kB\nMemFree: 1 kB\nMemAvailable: 66060288 kB\n", 1.0 / 64},
        {"half available", "MemAvailable:  500 kB\nMemTotal:     1000 kB\n", 0.5},
        {"all available", "MemTotal: 1000 kB\nMemAvailable: 1000 kB\n", 0.0},
        {"none available", "MemTotal: 1000 kB\nMemAvailable: 0 kB\n", 1.0},
        {"more available than total", "MemTotal: 1000 kB\nMemAvailable: 1200 kB\n", 0.0},
        {"no MemAvailable", "MemTotal: 1000 kB\nMemFree: 10 kB\n", std::nullopt},
        {"no MemTotal", "MemAvailable: 10 kB\n", std::nullopt},
        {"MemTotal 0", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", std::nullopt},
        {"not a number", "MemTotal: lots kB\nMemAvailable: 1 kB\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = memory_used_ratio(c.meminfo);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (c.want) {
            EXPECT_DOUBLE_EQ(*got, *c.want);
        }
    }
}

// The host figure is this host's /proc/meminfo read through the same rule (memory moves a
// little between the two reads).
TEST(MemoryUsedRatio, HostFigureIsThisHostsMeminfo) {
    const auto meminfo = base::read_file("/proc/meminfo");
    ASSERT_TRUE(meminfo.has_value());
    const auto want = memory_used_ratio(*meminfo);
    ASSERT_TRUE(want.has_value());
    const auto ratio = host_memory_used_ratio();
    ASSERT_TRUE(ratio.has_value());
    EXPECT_NEAR(*ratio, *want, 0.02);
}

class ErrorStream : public TotalMemory {};

constexpr std::string_view k_marker = "CONFIGURATION ERROR";

// Filler that is not UTF-8 and holds no piece of the marker.
std::string junk(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\xff\xc3\x00\xe2\x82"[i % 5];
    return out;
}

TEST_F(ErrorStream, MarkerCutByAChunkBoundaryAtEveryOffset) {
    // Every chunk size from 1 byte to twice the marker, the marker at every position of a
    // small file: every way a boundary can cut it, and chunks smaller than the marker.
    const std::size_t len = 3 * k_marker.size();
    for (std::size_t chunk = 1; chunk <= 2 * k_marker.size() + 1; ++chunk) {
        for (std::size_t at = 0; at + k_marker.size() <= len; ++at) {
            std::string bytes = junk(len);
            bytes.replace(at, k_marker.size(), k_marker);
            const std::string path = put("stream", bytes);
            ASSERT_TRUE(file_holds_bytes(path, k_marker, chunk)) << chunk << " " << at;
            // The same without its last byte is not the marker.
            bytes[at + k_marker.size() - 1] = '\xff';
            put("stream", bytes);
            ASSERT_FALSE(file_holds_bytes(path, k_marker, chunk)) << chunk << " " << at;
        }
    }
}

TEST_F(ErrorStream, MarkerAroundTheRealChunkBoundaries) {
    // From wholly inside the first chunk to wholly inside the second, and across the second
    // boundary, where the carried tail comes from a full window.
    for (const std::size_t boundary : {search_chunk_bytes, 2 * search_chunk_bytes}) {
        for (std::size_t at = boundary - k_marker.size(); at <= boundary; ++at) {
            std::string bytes = junk(2 * search_chunk_bytes + 100);
            bytes.replace(at, k_marker.size(), k_marker);
            EXPECT_TRUE(error_stream_has_config_error(put("stream", bytes))) << at;
        }
    }
    EXPECT_FALSE(error_stream_has_config_error(put("stream", junk(2 * search_chunk_bytes + 100))));
}

TEST_F(ErrorStream, RawBytesWhateverTheyAre) {
    using namespace std::string_literals;
    struct Case {
        std::string bytes;
        bool marker;
    };
    const Case cases[] = {
        {"", false},
        {"thread 'main' panicked: CONFIGURATION ERROR: no peers\n", true},
        // A crash in the middle of a character before or after it, NUL bytes.
        {"\xe2\x82\nCONFIGURATION ERROR\n", true},
        {"CONFIGURATION ERROR\xf0\x9f"s, true},
        {"\0\0\xff\xfe"s + "CONFIGURATION ERROR\0"s, true},
        {"\xff\xfe\xfd", false},
        {"configuration error\n", false},
        {"CONFIGURATION\xff"
         "ERROR",
         false},
        {"CONFIGURATION  ERROR", false},
        {"CONFIGURATION ERRO", false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(error_stream_has_config_error(put("stream", cases[i].bytes)), cases[i].marker)
            << i;
}

TEST_F(ErrorStream, WhatIsNotARegularFileHoldsNoMarker) {
    const std::string with_marker = put("stream", "CONFIGURATION ERROR\n");
    fs::create_directory(root_ / "dir");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    // Endless, and full of NUL bytes; /dev/null ends at once.
    fs::create_symlink("/dev/zero", root_ / "zero");
    fs::create_symlink("/dev/null", root_ / "null");
    fs::create_symlink(with_marker, root_ / "link");
    fs::create_symlink(root_ / "gone", root_ / "dangling");

    EXPECT_TRUE(error_stream_has_config_error((root_ / "link").string()));
    for (const char* name : {"missing", "dir", "fifo", "zero", "null", "dangling"}) {
        const std::string path = (root_ / name).string();
        // A reader stuck on the FIFO is let go by a writer, and the case fails.
        auto result =
            std::async(std::launch::async, [path] { return error_stream_has_config_error(path); });
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            const int unblock = ::open((root_ / "fifo").c_str(), O_RDWR | O_CLOEXEC);
            ADD_FAILURE() << name << " blocked";
            result.wait();
            ::close(unblock);
            continue;
        }
        EXPECT_FALSE(result.get()) << name;
    }
}

TEST(BadStateText, FiveRenderings) {
    const std::string status = "prog @@ child status @@ [n_restarts: 1]\n";
    const HealthVerdict verdict{true, false, true, true};
    EXPECT_EQ(bad_state_text(verdict, 1e-7, true, status),
              base::short_cmd() +
                  " @@ visor child in bad state, restarting @@ [child_stuck: true] @ "
                  "[child_low_memory: false] @ [memory_usage: 0.0000001] @ [child_running: true] "
                  "@ [self.status(): prog @@ child status @@ [n_restarts: 1]\n]\n");

    const std::string long_status(10001, 's');
    const std::string text = bad_state_text({false, true, true, true}, 0.97, false, long_status);
    EXPECT_NE(text.find("[memory_usage: 0.97] @ [child_running: false] @ [self.status(): " +
                        std::string(10000, 's') + "[...]]\n"),
              std::string::npos)
        << text.substr(0, 300);
}

}  // namespace
}  // namespace net_utils
