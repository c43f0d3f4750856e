#include "line_count.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qv_test.hpp"

namespace {

namespace fs = std::filesystem;

class AppendedLinesTest : public testing::Test {
  protected:
    void append(const std::string& text) const {
        std::ofstream(path_, std::ios::app | std::ios::binary) << text;
    }
    const qv_test::TempDir tmp_{"line_count_test.XXXXXX"};
    const std::string path_ = (fs::path(tmp_.path()) / "stream").string();
};

// The count follows the file as it grows, lines cut between two calls included.
TEST_F(AppendedLinesTest, CountsWhatIsAppended) {
    base::fu::AppendedLines lines(path_);
    EXPECT_FALSE(lines.update().has_value()) << "no file yet";
    append("");
    EXPECT_EQ(lines.update().value(), 0u);
    append("one\ntwo\nthr");
    EXPECT_EQ(lines.update().value(), 2u);
    append("ee\n");
    EXPECT_EQ(lines.update().value(), 3u);
    append(std::string(200'000, 'x') + "\n\n");
    EXPECT_EQ(lines.update().value(), 5u);
    EXPECT_EQ(lines.count(), 5u);
}

// Bytes already counted are never read again: newlines written over the counted part do not
// show, only the appended line does.
TEST_F(AppendedLinesTest, NeverReadsTheCountedPartAgain) {
    append("aaaa\nbbbb\n");
    base::fu::AppendedLines lines(path_);
    ASSERT_EQ(lines.update().value(), 2u);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "\n\n\n", 3, 0), 3);
    ::close(fd);
    append("cccc\n");
    EXPECT_EQ(lines.update().value(), 3u);
}

// A burst larger than one call's budget is counted over the next calls, never lost.
TEST_F(AppendedLinesTest, ABurstIsCountedOverSeveralCalls) {
    append("a\nb\nc\nd\n");  // 8 bytes, 4 lines
    base::fu::AppendedLines lines(path_, 3);
    const std::uint64_t expected[] = {1, 3, 4, 4};
    for (const std::uint64_t want : expected) EXPECT_EQ(lines.update().value(), want);
}

// A stream that shrank or was replaced by another file is counted again from its start.
TEST_F(AppendedLinesTest, ShrunkOrReplacedIsCountedAgain) {
    append("1\n2\n3\n");
    base::fu::AppendedLines lines(path_);
    ASSERT_EQ(lines.update().value(), 3u);
    ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
    append("1\n");
    EXPECT_EQ(lines.update().value(), 1u);

    const std::string other = path_ + ".new";
    qv_test::put(other, "a\nb\nc\nd\ne\nf\n");
    fs::rename(other, path_);
    EXPECT_EQ(lines.update().value(), 6u);
}

// Whatever sits at the path that is not a regular file is refused, without blocking.
TEST_F(AppendedLinesTest, RefusesWhatIsNotARegularFile) {
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    base::fu::AppendedLines lines(path_);
    EXPECT_FALSE(lines.update().has_value());
    EXPECT_EQ(lines.count(), 0u);
}

}  // namespace
