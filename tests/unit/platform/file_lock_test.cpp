// The exclusive file lock: one holder at a time, given up when the holder goes however it goes,
// and never taken through a link.
#include "platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using norvel::platform::FileLock;

namespace {

TEST(FileLock, OneHolderAtATimeUntilItGoes) {
  norvel::test::TempFolder tmp;
  auto const file = tmp.path() / "watch.lock";
  {
    auto first = FileLock::try_take(file);
    ASSERT_TRUE(first && *first) << (first ? "" : first.error().message);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    auto second = FileLock::try_take(file);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second) << "held already";
    FileLock moved = std::move(**first);
    EXPECT_FALSE(*FileLock::try_take(file)) << "a moved lock is still held";
  }
  EXPECT_TRUE(*FileLock::try_take(file)) << "given up with its holder";

  // A holder killed while it holds the lock gives it up too; its children never held it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = FileLock::try_take(file);
    char const c = held && *held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(*FileLock::try_take(file));
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(*FileLock::try_take(file));
  ::close(ready[0]);
  ::close(ready[1]);

  fs::create_symlink(file, tmp.path() / "link.lock");
  EXPECT_FALSE(FileLock::try_take(tmp.path() / "link.lock")) << "a link is not the lock file";
}

}  // namespace
