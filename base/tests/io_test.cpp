#include "io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "qv_test.hpp"

namespace {

namespace fs = std::filesystem;

class Io : public testing::Test {
  protected:
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string file_with(const std::string& name, const std::string& content) const {
        qv_test::put(path(name), content);
        return path(name);
    }

    const qv_test::TempDir tmp_{"io_test.XXXXXX"};
    const fs::path dir_ = tmp_.path();
};

TEST(IoOsError, NamesTheReasonAndTheNumber) {
    EXPECT_EQ(base::os_error(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(base::os_error(EACCES), "Permission denied (os error 13)");
}

// A pipe is where a reader cannot know the size in advance: the cap must hold on the bytes
// that arrive, and the storage the caller passes in is reused, not appended to.
TEST(IoReadToEnd, ReadsPipesWholeUpToOneBytePastTheCap) {
    struct Case {
        std::size_t written;
        std::size_t cap;
        std::size_t expect_size;
    };
    const Case cases[] = {
        {0, base::k_no_cap, 0},
        {10, base::k_no_cap, 10},
        {10000, base::k_no_cap, 10000},
        {64, 64, 64},
        {65, 64, 65},
        {60000, 64, 65},
        {5000, 4096, 4097},
        {4096, 4096, 4096},
        {1, 0, 1},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        base::UniqueFd r(fds[0]), w(fds[1]);
        const std::string data(c.written, 'x');
        // A pipe holds 64 KiB: the writes fit without a second thread.
        ASSERT_TRUE(base::write_all(w.get(), data));
        w.reset();
        std::string out = "stale content that must not survive";
        ASSERT_TRUE(base::read_to_end(r.get(), out, c.cap).has_value());
        EXPECT_EQ(out.size(), c.expect_size) << c.written << " bytes, cap " << c.cap;
        EXPECT_EQ(out, data.substr(0, c.expect_size));
    }
}

TEST(IoReadToEnd, AnUnreadableDescriptorIsTheOsError) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    base::UniqueFd r(fds[0]), w(fds[1]);
    std::string out;
    const auto read = base::read_to_end(w.get(), out);  // the write end of a pipe
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().msg, "Bad file descriptor (os error 9)");
}

TEST_F(Io, ReadFileHoldsItsCap) {
    EXPECT_EQ(base::read_file(file_with("a", "abc")).value(), "abc");
    EXPECT_EQ(base::read_file(file_with("b", std::string(64, 'b')), 64).value(),
              std::string(64, 'b'));
    const auto over = base::read_file(file_with("c", std::string(65, 'c')), 64);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().msg, "larger than 64 bytes");
    EXPECT_EQ(base::read_file(path("missing")).error().msg,
              "No such file or directory (os error 2)");
    // A kernel file reports no size in advance.
    EXPECT_NE(base::read_file("/proc/self/status").value().find("Pid:"), std::string::npos);
}

// Nothing but a regular file is ever read: a FIFO would block, a device may never end.
TEST_F(Io, OnlyARegularFileIsOpened) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_directories(path("dir"));
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {path("missing"),
         "cannot open " + path("missing") + ": No such file or directory (os error 2)"},
        {path("dir"), path("dir") + " is not a regular file"},
        {path("fifo"), path("fifo") + " is not a regular file"},
        {"/dev/zero", "/dev/zero is not a regular file"},
    };
    for (const Case& c : cases) {
        qv_test::expect_outcome(base::open_regular(c.path), c.error, c.path);
        qv_test::expect_outcome(base::read_regular_file(c.path, 100), c.error, c.path);
    }
    const auto opened = base::open_regular(file_with("seven", "1234567"));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->size, 7u);
    EXPECT_GE(opened->fd.get(), 0);
    EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(IoUniqueFd, ClosesOnceAndHandsOver) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int raw = fds[0];
    {
        base::UniqueFd a(fds[0]);
        base::UniqueFd b(std::move(a));
        // The moved-from owner is empty, which is what this checks.
        EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move)
        EXPECT_EQ(b.get(), raw);
        const int taken = b.release();
        EXPECT_EQ(taken, raw);
        EXPECT_FALSE(b.valid());
    }
    // Released, so still open after its owners are gone (a closed one reads as -1, whose every
    // flag bit is set).
    const int flags = ::fcntl(raw, F_GETFD);
    ASSERT_NE(flags, -1);
    EXPECT_EQ(flags & FD_CLOEXEC, FD_CLOEXEC);
    {
        base::UniqueFd c(raw);
        base::UniqueFd w(fds[1]);
    }
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
    EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
}

std::string stream_id(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST_F(Io, JournalStreamIsTheDescriptorItNames) {
    const base::UniqueFd mine(::open(file_with("mine", "").c_str(), O_RDONLY | O_CLOEXEC));
    const base::UniqueFd other(::open(file_with("other", "").c_str(), O_RDONLY | O_CLOEXEC));
    const std::string id = stream_id(mine.get());
    const std::string dev = id.substr(0, id.find(':'));
    const std::string ino = id.substr(id.find(':') + 1);
    struct Case {
        const char* name;
        std::optional<std::string> env;
        bool journal;
    };
    const Case cases[] = {
        {"unset", std::nullopt, false},
        {"its own device and inode", id, true},
        {"another file's", stream_id(other.get()), false},
        {"empty", "", false},
        {"no colon", dev + ino, false},
        {"no inode", dev + ":", false},
        {"no device", ":" + ino, false},
        {"trailing text", id + "x", false},
        {"negative", "-" + id, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base::is_journal_stream(mine.get(), c.env ? c.env->c_str() : nullptr), c.journal);
    }
    EXPECT_FALSE(base::is_journal_stream(-1, id.c_str()));
}

TEST(IoWithPriority, EveryLineCarriesThePriority) {
    struct Case {
        const char* text;
        int priority;
        const char* out;
    };
    const Case cases[] = {
        {"", 4, ""},
        {"one line\n\n", 4, "<4>one line\n<4>\n"},
        {"status\n\n\n", 4, "<4>status\n<4>\n<4>\n"},
        {"no line end", 3, "<3>no line end"},
        {"a\nb", 2, "<2>a\n<2>b"},
        {"<6>looks like one\n", 3, "<3><6>looks like one\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base::with_priority(c.text, c.priority), c.out);
    }
}

}  // namespace
