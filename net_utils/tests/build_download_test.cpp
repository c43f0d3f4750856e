/*
 * Tests free_space_margin and download_refusal. The expected values show the margin as one
 * twentieth of a file system's size, capped at one GiB. download_refusal returns a reason text
 * when a download must stop and nothing when it may go on. The second test checks each rule at the
 * byte where it flips.
 */
#include "build_download.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace net_utils {
namespace {

TEST(FreeSpaceMargin, OneGibOrFivePercentOfASmallFileSystem) {
    constexpr std::uint64_t gib = std::uint64_t{1} << 30;
    EXPECT_EQ(free_space_margin(0), 0u);
    EXPECT_EQ(free_space_margin(64 << 20), (64u << 20) / 20);
    // (20 GiB − 20) / 20 = GiB − 1, one byte under the cap; at exactly 20 GiB the twentieth
    // reaches the cap.
    EXPECT_EQ(free_space_margin(20 * gib - 20), gib - 1);
    EXPECT_EQ(free_space_margin(20 * gib), gib);
    EXPECT_EQ(free_space_margin(4096 * gib), gib);
}

TEST(DownloadRefusal, CapAndFreeSpaceAtTheirBoundaries) {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    const std::uint64_t cap = 100 * mib, margin = 10 * mib;
    struct Case {
        const char* name;
        std::uint64_t received;
        std::optional<std::uint64_t> total, free;
        const char* refusal;  // a piece of the reason, nullptr: goes on
    };
    // Worked case: 50 MiB announced with 20 received leaves 30 MiB, and adding the 10 MiB margin
    // needs 40 MiB free. So 40 MiB passes and one byte less is refused.
    const Case cases[] = {
        {"before: room for the margin", 0, std::nullopt, margin, nullptr},
        {"before: less than the margin free", 0, std::nullopt, margin - 1, "not enough free"},
        {"announced at the cap", 0, cap, cap + margin, nullptr},
        {"announced above the cap", 0, cap + 1, UINT64_MAX, "more than QV_VISOR_BUILD_MAX_BYTES"},
        {"unannounced, received past the cap", cap + 1, std::nullopt, UINT64_MAX,
         "more than QV_VISOR_BUILD_MAX_BYTES"},
        {"the rest fits with the margin", 20 * mib, 50 * mib, 40 * mib, nullptr},
        {"the rest misses the margin by a byte", 20 * mib, 50 * mib, 40 * mib - 1,
         "not enough free space for a build of 52428800 bytes"},
        {"200 MB announced, 64 MiB free", 0, 200000000, 64 * mib, "200000000"},
        {"unannounced, free fell under the margin", 60 * mib, std::nullopt, margin - 1,
         "after 62914560 bytes"},
        {"more received than announced", 60 * mib, 50 * mib, margin, nullptr},
        {"free space unknown", 0, 90 * mib, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = download_refusal(c.received, c.total, cap, c.free, margin);
        if (c.refusal == nullptr) {
            // The streamed message is evaluated only when the expectation fails, so *got is read
            // only when a value exists.
            EXPECT_FALSE(got.has_value()) << *got;
        } else {
            ASSERT_TRUE(got.has_value());
            // Only a fragment of the reason is matched, so wording around it may change freely.
            EXPECT_NE(got->find(c.refusal), std::string::npos) << *got;
        }
    }
    // A rest near 2^64 plus the margin must not wrap into a small need.
    EXPECT_TRUE(download_refusal(0, UINT64_MAX - 1, UINT64_MAX, UINT64_MAX - 1, margin));
}

}  // namespace
}  // namespace net_utils
