/*
 * Wraps common file operations, whose int results are 0 or an E_* code. The path checks differ in
 * whether they follow symbolic links, and the operations build on that: remove_file() looks at the
 * link itself, while touch_empty_file() looks at its target. Copying and touching both open their
 * streams through open_with_retry().
 */
#include "lib/filesys.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/retry_policy.h"
#include "lib/str_util.h"

// Path of the last failed remove_file(); a later success does not clear it.
char tavix_failed_file[4096];

namespace {

bool stat_mode(const char* path, bool follow, mode_t& mode) {
  struct stat st;
  int rc = follow ? stat(path, &st) : lstat(path, &st);
  if (rc != 0) return false;
  mode = st.st_mode;
  return true;
}

}  // namespace

FILE* open_with_retry(const char* path, const char* mode) {
  if (strchr(mode, 'r') && !path_exists(path)) return nullptr;
  FILE* f = fopen(path, mode);
  for (int attempt = 0; !f && attempt < 5; attempt++) {
    // Read before the sleep, which may change errno. Only an interrupted open is tried again, up
    // to five times.
    const bool interrupted = errno == EINTR;
    sleep_seconds(random_fraction());
    if (!interrupted) break;
    f = fopen(path, mode);
  }
  if (!f) return nullptr;
  // Keeps the stream from being inherited by a program started with exec.
  if (fcntl(fileno(f), F_SETFD, FD_CLOEXEC) < 0) {
    fclose(f);
    return nullptr;
  }
  return f;
}

bool path_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

bool entry_exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

bool is_directory(const char* path) {
  mode_t m;
  return stat_mode(path, false, m) && S_ISDIR(m);
}

bool is_directory_following_links(const char* path) {
  mode_t m;
  return stat_mode(path, true, m) && S_ISDIR(m);
}

bool is_symbolic_link(const char* path) {
  mode_t m;
  return stat_mode(path, false, m) && S_ISLNK(m);
}

bool is_regular_file(const char* path) {
  mode_t m;
  return stat_mode(path, false, m) && S_ISREG(m);
}

bool is_regular_file_following_links(const char* path) {
  mode_t m;
  return stat_mode(path, true, m) && S_ISREG(m);
}

int file_bytes(const char* path, double& size) {
  struct stat st;
  if (stat(path, &st) != 0) return E_NOT_FOUND;
  size = static_cast<double>(st.st_size);
  return 0;
}

int copy_file_contents(const char* from, const char* to) {
  FILE* in = open_with_retry(from, "rb");
  if (!in) return E_FOPEN;
  // Opened after the source, so that a missing source does not leave an emptied destination.
  FILE* out = open_with_retry(to, "wb");
  if (!out) {
    fclose(in);
    return E_FOPEN;
  }
  char block[65536];
  int rc = 0;
  for (;;) {
    size_t n = fread(block, 1, sizeof(block), in);
    if (n == 0) break;
    if (fwrite(block, 1, n, out) != n) {
      rc = E_FWRITE;
      break;
    }
  }
  // A read error or a failed final flush would otherwise leave a truncated
  // copy behind a success result.
  if (!rc && ferror(in)) rc = E_FREAD;
  fclose(in);
  // Closing flushes the last buffered bytes and can fail, but an earlier error is the one
  // reported.
  if (fclose(out) != 0 && !rc) rc = E_FWRITE;
  return rc;
}

int remove_file(const char* path) {
  // lstat, so that a dangling symbolic link is deleted too instead of being
  // reported as gone.
  if (!entry_exists(path)) return 0;
  if (unlink(path) == 0) return 0;
  // ENOENT counts as success, since another process may have deleted the file between tries.
  if (retry_for_five_seconds([path] { return unlink(path) == 0 || errno == ENOENT; })) return 0;
  bounded_copy(tavix_failed_file, path, sizeof(tavix_failed_file));
  return E_UNLINK;
}

int make_directory(const char* path) {
  if (is_directory(path)) return 0;
  // With a mask of 022 the mode 0771 would come out as 0751.
  mode_t old_mask = umask(0);
  int rc = mkdir(path, 0771);
  umask(old_mask);
  return rc == 0 ? 0 : E_MKDIR;
}

void current_directory(char* out) {
  if (!getcwd(out, PATH_BUFFER_SIZE)) out[0] = '\0';
}

void to_absolute_path(const char* relative, char* out) {
  // A null or empty name gives the directory itself; "a/b" in "/srv" gives "/srv/a/b".
  current_directory(out);
  if (relative && *relative) {
    bounded_append(out, "/", PATH_BUFFER_SIZE);
    bounded_append(out, relative, PATH_BUFFER_SIZE);
  }
}

int touch_empty_file(const char* path) {
  // Opening with "w" would empty a file that exists.
  if (path_exists(path)) return 0;
  FILE* f = open_with_retry(path, "w");
  if (!f) return E_FOPEN;
  return fclose(f) == 0 ? 0 : E_FWRITE;
}
