#include "file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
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
