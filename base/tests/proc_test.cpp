/*
 * Checks the /proc readers: parse_stat_line on hand-made stat lines, then pids, stat_of, entries,
 * link_target and read_file against the live table for this process.
 */
#include "proc.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace base::proc {
namespace {

TEST(ParseStatLine, FieldsAreCountedAfterTheLastParenthesis) {
    // The fields that follow ppid; {} stands at field 22, the start time, which becomes
    // StatFields' third member.
    const std::string tail =
        " 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 {} 5566464 200 "
        "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
    struct Case {
        std::string line;
        std::optional<StatFields> want;
    };
    const auto line = [&](std::string_view head, auto start) {
        return std::string(head) + fmt::format(fmt::runtime(tail), start);
    };
    // Fields are counted from the last ')', so "(a) Z 7 (b)" is all command name. A start time of
    // 2^64 overflows, a negative ppid, a non-number or a name without parentheses fails, and too
    // few fields fail.
    const Case cases[] = {
        {line("42 (sleep) S 7", 12345), StatFields{'S', 7, 12345}},
        // A command name may hold ")" and what looks like fields.
        {line("42 (a) Z 7 (b) R 1", 9), StatFields{'R', 1, 9}},
        {line("42 (x y) I 0", 0), StatFields{'I', 0, 0}},
        {line("42 (sleep) S 7", "18446744073709551616"), std::nullopt},
        {line("42 (sleep) S -7", 1), std::nullopt},
        {line("42 (sleep) S 7", "x1"), std::nullopt},
        {line("42 sleep S 7", 1), std::nullopt},
        {"42 (sleep) S 1 1 1 0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_stat_line(c.line), c.want) << c.line;
}

// The reader against the real table: this process is listed, and its own stat line names the
// parent the kernel reports.
TEST(ProcTable, ListsThisProcessAndReadsItsStatLine) {
    const auto all = pids();
    ASSERT_TRUE(all.has_value()) << all.error().msg;
    EXPECT_NE(std::ranges::find(*all, ::getpid()), all->end());
    EXPECT_TRUE(std::ranges::all_of(*all, [](pid_t pid) { return pid > 0; }));

    const auto self = stat_of(::getpid());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->ppid, ::getppid());
    // The process is running while it reads its own stat line.
    EXPECT_EQ(self->state, 'R');

    const auto tasks = entries("/proc/self/task");
    EXPECT_NE(std::ranges::find(tasks, std::to_string(::gettid())), tasks.end());
    // Only thread ids are listed; "." is left out.
    EXPECT_EQ(std::ranges::find(tasks, "."), tasks.end());

    EXPECT_FALSE(link_target("/proc/self/exe").empty());
    std::string out = "stale";
    // A failed read also clears `out`, so no stale text is left in it.
    EXPECT_FALSE(read_file("/proc/0/stat", out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(stat_of(0), std::nullopt);
}

}  // namespace
}  // namespace base::proc
