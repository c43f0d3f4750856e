#include "file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <variant>

#include "qv_test.hpp"

namespace {

namespace fs = std::filesystem;

class FileLockTest : public testing::Test {
  protected:
    std::string path(const std::string& name) const {
        return (fs::path(tmp_.path()) / name).string();
    }
    const qv_test::TempDir tmp_{"file_lock_test.XXXXXX"};
};

// A second taker, even in the same process through another open, is refused and told who
// holds it; once the holder lets go, the lock is free again.
TEST_F(FileLockTest, OneHolderAtATimeAndTheRefusalNamesIt) {
    const std::string lock_path = path("visor.lock");
    std::optional<base::FileLock> first;
    {
        auto taken = base::FileLock::try_take(lock_path);
        ASSERT_TRUE(taken.has_value()) << taken.error().msg;
        ASSERT_TRUE(std::holds_alternative<base::FileLock>(*taken));
        first.emplace(std::move(std::get<base::FileLock>(*taken)));
    }
    EXPECT_EQ(qv_test::slurp(lock_path), std::to_string(::getpid()) + "\n");
    EXPECT_TRUE(::fcntl(first->fd(), F_GETFD) & FD_CLOEXEC);

    const auto again = base::FileLock::try_take(lock_path);
    ASSERT_TRUE(again.has_value()) << again.error().msg;
    const auto* held = std::get_if<base::FileLock::Held>(&*again);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->holder, ::getpid());

    first.reset();
    const auto after = base::FileLock::try_take(lock_path);
    ASSERT_TRUE(after.has_value()) << after.error().msg;
    EXPECT_TRUE(std::holds_alternative<base::FileLock>(*after));
}

// After an exec the lock is taken over through the very descriptor that holds it, and through
// no other: a descriptor of another file, or one of the same file that does not hold the lock.
TEST_F(FileLockTest, TakenOverOnlyThroughTheDescriptorThatHoldsIt) {
    const std::string lock_path = path("visor.lock");
    auto taken = base::FileLock::try_take(lock_path);
    ASSERT_TRUE(taken.has_value()) << taken.error().msg;
    auto& lock = std::get<base::FileLock>(*taken);
    ASSERT_TRUE(lock.keep_across_exec(true));
    EXPECT_FALSE(::fcntl(lock.fd(), F_GETFD) & FD_CLOEXEC);

    const int other_file = ::open(path("other").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    const int second_open = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other_file, 0);
    ASSERT_GE(second_open, 0);
    EXPECT_FALSE(base::FileLock::same_file(other_file, lock_path));
    EXPECT_TRUE(base::FileLock::same_file(second_open, lock_path));
    const auto wrong_file = base::FileLock::take_inherited(other_file, lock_path);
    ASSERT_FALSE(wrong_file);
    EXPECT_NE(wrong_file.error().msg.find("is not open on"), std::string::npos);
    const auto not_holding = base::FileLock::take_inherited(second_open, lock_path);
    ASSERT_FALSE(not_holding);
    EXPECT_NE(not_holding.error().msg.find("does not hold the lock"), std::string::npos);
    ::close(other_file);
    ::close(second_open);

    // The holding descriptor (as an earlier image left it: locked, not close-on-exec) is taken
    // over, close-on-exec again, and still holds the lock.
    const std::string handed_path = path("handed.lock");
    const int handed = ::open(handed_path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(handed, 0);
    ASSERT_EQ(::flock(handed, LOCK_EX | LOCK_NB), 0);
    auto inherited = base::FileLock::take_inherited(handed, handed_path);
    ASSERT_TRUE(inherited) << inherited.error().msg;
    EXPECT_TRUE(::fcntl(inherited->fd(), F_GETFD) & FD_CLOEXEC);
    const auto again = base::FileLock::try_take(handed_path);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(std::holds_alternative<base::FileLock::Held>(*again));
}

// The holder is whoever holds the lock now, not whoever wrote the file last.
TEST_F(FileLockTest, HolderInAnotherProcess) {
    const std::string lock_path = path("visor.lock");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        auto taken = base::FileLock::try_take(lock_path);
        if (!taken || !std::holds_alternative<base::FileLock>(*taken)) ::_exit(1);
        (void)::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    qv_test::put(lock_path, "1\n");  // a stale text does not mislead

    const auto refused = base::FileLock::try_take(lock_path);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(refused.has_value()) << refused.error().msg;
    const auto* held = std::get_if<base::FileLock::Held>(&*refused);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->holder, child);
}

// Whatever sits at the lock's path that is not a regular file is refused, never followed or
// opened in a way that blocks.
TEST_F(FileLockTest, RefusesWhatIsNotARegularFile) {
    const std::string target = path("target");
    qv_test::put(target, "keep me\n");
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"symlink", [&](const std::string& p) { fs::create_symlink(target, p); },
         "is a symbolic link"},
        {"directory", [](const std::string& p) { fs::create_directory(p); },
         "is not a regular file"},
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = path(std::string("lock.") + c.name);
        c.make(p);
        const auto taken = base::FileLock::try_take(p);
        ASSERT_FALSE(taken.has_value());
        EXPECT_NE(taken.error().msg.find(c.reason), std::string::npos) << taken.error().msg;
    }
    EXPECT_EQ(qv_test::slurp(target), "keep me\n");
}

}  // namespace
