/*
 * Moves paths and reads or changes filesystem properties through direct system calls, reporting
 * failure as E_ codes. Only the move has stages: rename, then a spawned mv, then timed renames.
 * The other functions stop at their first failing call, so steps already done stay in effect.
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/retry_policy.h"
#include "lib/spawn_process.h"

namespace {

// rename() cannot cross filesystems; mv can. Run without a shell, with
// "--" so that a path beginning with '-' is not taken for an option.
bool move_with_tool(const char* from, const char* to) {
  SPAWNED_CHILD child;
  int err = 0;
  if (spawn_process({"/bin/mv", "--", from, to}, SPAWN_OPTIONS(), child, err) != 0) return false;
  int status = wait_child(child.pid);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int move_path(const char* from, const char* to) {
  if (rename(from, to) == 0) return 0;
  if (move_with_tool(from, to)) return 0;
  // Tested before the timed renames, so a missing source fails without the five-second wait.
  if (!path_exists(from)) return E_FILE_MISSING;
  // Like remove_file: give whoever holds the path a few seconds.
  if (retry_for_five_seconds([from, to] { return rename(from, to) == 0; })) return 0;
  return E_RENAME;
}

int filesystem_space(double& total, double& free_bytes, const char* path) {
  struct statvfs fs;
  if (statvfs(path, &fs) != 0) {
    perror("statvfs");
    return E_STATFS;
  }
  // Both block counts are in f_frsize units; converting before multiplying avoids integer
  // overflow.
  total = static_cast<double>(fs.f_frsize) * static_cast<double>(fs.f_blocks);
  free_bytes = static_cast<double>(fs.f_frsize) * static_cast<double>(fs.f_bavail);
  return 0;
}

int copy_owner_and_mode(const char* from, const char* to) {
  struct stat st;
  if (lstat(from, &st) != 0) return E_STAT;
  // The mask drops the file type bits that st_mode also carries.
  if (chmod(to, st.st_mode & 07777) != 0) return E_CHMOD;
  if (chown(to, st.st_uid, st.st_gid) != 0) return E_CHOWN;
  return 0;
}

int set_group(const char* path, gid_t gid) {
  if (gid == 0) return 0;
  // An owner of -1 tells chown to leave the owner unchanged.
  if (chown(path, static_cast<uid_t>(-1), gid) != 0) return E_CHOWN;
  return 0;
}

int truncate_file(const char* path, double length) {
  if (truncate(path, static_cast<off_t>(length)) != 0) return E_TRUNCATE;
  return 0;
}
