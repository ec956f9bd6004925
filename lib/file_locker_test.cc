#include "lib/file_locker.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/lib_test_util.h"

namespace {

// The result of `attempt` in a forked child, which is another process as
// far as record locks go.
template <typename F>
int in_other_process(F attempt) {
  pid_t pid = fork();
  if (pid == 0) _exit(attempt() & 0xff);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FileLockerTest, RefusedToAnotherProcessAllowedInTheSame) {
  lib_test::TempDir t;
  const std::string path = t / "tavix_lockfile";
  FILE_LOCKER first;
  EXPECT_EQ(-1, first.fd);
  EXPECT_FALSE(first.locked);
  ASSERT_EQ(0, first.lock(path.c_str()));
  EXPECT_TRUE(first.locked);

  int other = in_other_process([&] {
    FILE_LOCKER second;
    return second.lock(path.c_str());
  });
  EXPECT_EQ(E_FCNTL & 0xff, other);

  // Record locks belong to the process: the same process may lock again.
  // (Last, because closing this second descriptor drops the process's lock.)
  {
    FILE_LOCKER again;
    EXPECT_EQ(0, again.lock(path.c_str()));
  }
  EXPECT_EQ(0, first.unlock(path.c_str()));
  EXPECT_EQ(-1, first.fd);
  EXPECT_FALSE(first.locked);
  EXPECT_FALSE(entry_exists(path.c_str()));
}

TEST(FileLockerTest, RefusedLockKeepsDescriptorAndLaterSucceeds) {
  lib_test::TempDir t;
  const std::string path = t / "lock";
  int ready[2], release[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(release));
  pid_t holder = fork();
  if (holder == 0) {
    FILE_LOCKER l;
    char c = l.lock(path.c_str()) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  ASSERT_EQ('y', c);
  FILE_LOCKER mine;
  EXPECT_EQ(E_FCNTL, mine.lock(path.c_str()));
  EXPECT_NE(-1, mine.fd);
  EXPECT_FALSE(mine.locked);
  ASSERT_EQ(1, write(release[1], "x", 1));
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(0, mine.lock(path.c_str()));
  EXPECT_TRUE(mine.locked);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);

  FILE_LOCKER unopenable;
  EXPECT_EQ(E_OPEN, unopenable.lock((t / "no/dir/lock").c_str()));
}

TEST(LockDirectoryTest, SecondProcessSeesAlreadyRunning) {
  lib_test::TempDir t;
  ASSERT_EQ(0, lock_directory(t.path().c_str()));
  EXPECT_TRUE(path_exists((t / "lockfile").c_str()));
  int other = in_other_process([&] { return lock_directory(t.path().c_str()); });
  EXPECT_EQ(E_ALREADY_RUNNING & 0xff, other);
  int timed = in_other_process([&] { return lock_directory_with_timeout(t.path().c_str(), 0); });
  EXPECT_EQ(E_ALREADY_RUNNING & 0xff, timed);
}

}  // namespace
