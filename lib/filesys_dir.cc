/*
 * Walks, sizes, empties, creates and removes directories, building child paths as path + "/" +
 * name. Every scan goes through next_directory_entry, and DirCloser closes the stream on every
 * return, including the early ones. Sizing and emptying recurse, and each level holds one open
 * directory stream while its children are handled.
 */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/str_util.h"

namespace {

bool is_dot_or_dotdot(const char* name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

struct DirCloser {
  DIR* dir;
  explicit DirCloser(DIR* d) : dir(d) {}
  ~DirCloser() {
    if (dir) closedir(dir);
  }
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;
};

}  // namespace

int next_directory_entry(DIR* dir, char* out, int size) {
  for (;;) {
    // readdir returns null both at the end and on error, and leaves errno alone at the end, so it
    // must be zero beforehand.
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (!entry) return errno ? E_READDIR : E_NOT_FOUND;
    if (is_dot_or_dotdot(entry->d_name)) continue;
    bounded_copy(out, entry->d_name, size > 0 ? static_cast<size_t>(size) : 0);
    return 0;
  }
}

bool directory_is_empty(const char* path) {
  DirCloser d(opendir(path));
  if (!d.dir) return true;
  // Room for a 255-byte name and its NUL.
  char name[256];
  return next_directory_entry(d.dir, name, sizeof(name)) != 0;
}

int directory_bytes(const char* path, double& size, bool recurse) {
  size = 0;
  DirCloser d(opendir(path));
  if (!d.dir) return E_OPENDIR;
  char name[256];
  while (next_directory_entry(d.dir, name, sizeof(name)) == 0) {
    std::string full = std::string(path) + "/" + name;
    // lstat: links are neither counted nor followed, so a link back up the
    // tree cannot loop and files outside it are not counted.
    if (is_regular_file(full.c_str())) {
      double bytes;
      if (file_bytes(full.c_str(), bytes) == 0) size += bytes;
    } else if (recurse && is_directory(full.c_str())) {
      double sub;
      // A subdirectory that cannot be opened adds nothing, and the sum goes on.
      if (directory_bytes(full.c_str(), sub, true) == 0) size += sub;
    }
  }
  return 0;
}

int empty_directory(const char* path) {
  DirCloser d(opendir(path));
  if (!d.dir) return 0;
  char name[256];
  while (next_directory_entry(d.dir, name, sizeof(name)) == 0) {
    std::string full = std::string(path) + "/" + name;
    // Only real directories are descended into: emptying through a link to
    // a directory would delete files outside the tree.
    if (is_directory(full.c_str())) {
      // Both results are ignored because remove_file below decides: it gives 0 once rmdir has
      // removed the directory, and its error otherwise.
      empty_directory(full.c_str());
      remove_directory(full.c_str());
    }
    int rc = remove_file(full.c_str());
    if (rc) return rc;
  }
  return 0;
}

int make_directory_path(const char* base, const char* relative) {
  if (strlen(base) + strlen(relative) >= PATH_BUFFER_SIZE) return E_BUFFER_OVERFLOW;
  std::string prefix = std::string(base) + "/";
  for (const char* p = relative; *p; p++) {
    if (*p != '/') continue;
    // For "a/b/c" this yields base/a, then base/a/b; parents come first, as mkdir needs.
    std::string dir = prefix + std::string(relative, p - relative);
    int rc = make_directory(dir.c_str());
    if (rc) return rc;
  }
  return 0;
}

int remove_directory(const char* path) { return rmdir(path) == 0 ? 0 : E_RMDIR; }
