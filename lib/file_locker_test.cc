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

// A process that takes and gives up the lock on command, so that a test can
// line up several lockers in any order. Commands: 'l' lock (answers the
// result), 'u' unlock (answers 0), 'q' exit.
class LockerProcess {
 public:
  explicit LockerProcess(const std::string& path) {
    if (pipe(to_) != 0 || pipe(from_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(to_[1]);
      close(from_[0]);
      FILE_LOCKER locker;
      char c;
      while (read(to_[0], &c, 1) == 1 && c != 'q') {
        int rc = c == 'l' ? locker.lock(path.c_str()) : locker.unlock(path.c_str());
        if (write(from_[1], &rc, sizeof(rc)) != sizeof(rc)) break;
      }
      _exit(0);
    }
    close(to_[0]);
    close(from_[1]);
  }
  ~LockerProcess() {
    quit();
    close(to_[1]);
    close(from_[0]);
  }
  LockerProcess(const LockerProcess&) = delete;
  LockerProcess& operator=(const LockerProcess&) = delete;

  int lock() { return command('l'); }
  int unlock() { return command('u'); }
  // Ends the process (which drops whatever lock it has) and reaps it.
  void quit() {
    if (pid_ <= 0) return;
    (void)!write(to_[1], "q", 1);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int command(char c) {
    int rc = 1;
    if (pid_ <= 0 || write(to_[1], &c, 1) != 1) return rc;
    if (read(from_[0], &rc, sizeof(rc)) != sizeof(rc)) return 1;
    return rc;
  }
  int to_[2] = {-1, -1};
  int from_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// A waiting locker keeps the descriptor of a refused attempt for its retry.
// When the holder ends in between, the retry and a newcomer must not both
// get the lock, whichever of them comes first.
TEST(FileLockerTest, NeverTwoHoldersWhenTheHolderEndsBetweenRetryAndNewcomer) {
  for (bool retry_first : {true, false}) {
    for (bool holder_unlocks : {true, false}) {
      SCOPED_TRACE(std::string(retry_first ? "retry first" : "newcomer first") +
                   (holder_unlocks ? ", holder unlocks" : ", holder just exits"));
      lib_test::TempDir t;
      const std::string path = t / "tavix_lockfile";
      LockerProcess holder(path), waiting(path), newcomer(path);
      ASSERT_EQ(0, holder.lock());
      ASSERT_EQ(E_FCNTL, waiting.lock());
      if (holder_unlocks) {
        ASSERT_EQ(0, holder.unlock());
        EXPECT_FALSE(entry_exists(path.c_str())) << "a normal unlock deletes the file";
      }
      holder.quit();
      int first = retry_first ? waiting.lock() : newcomer.lock();
      int second = retry_first ? newcomer.lock() : waiting.lock();
      EXPECT_EQ(0, first);
      EXPECT_EQ(E_FCNTL, second) << "two holders of one lock";
      // The winner's lock is on the file that the path names.
      LockerProcess late(path);
      EXPECT_EQ(E_FCNTL, late.lock());
      EXPECT_EQ(0, (retry_first ? waiting : newcomer).unlock());
      EXPECT_FALSE(entry_exists(path.c_str()));
      EXPECT_EQ(0, late.lock()) << "free again after the winner's unlock";
    }
  }
}

TEST(FileLockerTest, UnlockWithoutTheLockLeavesTheHoldersFile) {
  lib_test::TempDir t;
  const std::string path = t / "tavix_lockfile";
  LockerProcess holder(path), waiting(path);
  ASSERT_EQ(0, holder.lock());
  ASSERT_EQ(E_FCNTL, waiting.lock());
  EXPECT_EQ(0, waiting.unlock());
  EXPECT_TRUE(entry_exists(path.c_str()));
  LockerProcess newcomer(path);
  EXPECT_EQ(E_FCNTL, newcomer.lock());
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
