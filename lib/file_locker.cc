#include "lib/file_locker.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"

namespace {

// A holder that deletes the file between our open and our lock leaves us
// locking a file no one else can find; each such race costs one more round.
// Someone replacing the file faster than that forever is not a lock holder
// we can coexist with, so give up after a while.
constexpr int kMaxReopens = 100;

// True when fd is still the file that path names.
bool is_file_at(int fd, const char* path) {
  struct stat held, named;
  if (fstat(fd, &held) != 0 || stat(path, &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

FILE_LOCKER::~FILE_LOCKER() {
  if (fd != -1) ::close(fd);
}

int FILE_LOCKER::lock(const char* path) {
  for (int round = 0; round < kMaxReopens; round++) {
    if (fd < 0) {
      fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
      if (fd < 0) return E_OPEN;
    }
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (fcntl(fd, F_SETLK, &fl) < 0) return E_FCNTL;
    // A descriptor kept from a refused attempt may name a file its holder
    // has deleted since; locking that would not keep out a process that
    // creates the file afresh. Only the file at path counts.
    if (is_file_at(fd, path)) {
      locked = true;
      return 0;
    }
    ::close(fd);
    fd = -1;
  }
  locked = false;
  return E_FCNTL;
}

int FILE_LOCKER::unlock(const char* path) {
  // Delete while still holding the lock: whoever locks the old file after
  // this sees it is gone and makes a new one, so there is never a second
  // holder. A locker that never got the lock leaves the file to its holder.
  if (fd != -1 && locked) remove_file(path);
  if (fd != -1) ::close(fd);
  fd = -1;
  locked = false;
  return 0;
}

int lock_directory(const char* dir) {
  // One locker for the whole process, closed (lock released) at exit.
  static FILE_LOCKER locker;
  std::string path = std::string(dir) + "/lockfile";
  int rc = locker.lock(path.c_str());
  return rc == E_FCNTL ? E_ALREADY_RUNNING : rc;
}

int lock_directory_with_timeout(const char* dir, double seconds) {
  const double start = monotonic_seconds();
  for (;;) {
    int rc = lock_directory(dir);
    if (rc == 0) return 0;
    if (monotonic_seconds() - start > seconds) return rc;
    sleep_seconds(1);
  }
}
