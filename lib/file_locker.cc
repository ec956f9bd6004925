#include "lib/file_locker.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"

FILE_LOCKER::~FILE_LOCKER() {
  if (fd != -1) ::close(fd);
}

int FILE_LOCKER::lock(const char* path) {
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
  locked = true;
  return 0;
}

int FILE_LOCKER::unlock(const char* path) {
  if (fd != -1) ::close(fd);
  fd = -1;
  remove_file(path);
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
  const double start = now_seconds();
  for (;;) {
    int rc = lock_directory(dir);
    if (rc == 0) return 0;
    if (now_seconds() - start > seconds) return rc;
    sleep_seconds(1);
  }
}
