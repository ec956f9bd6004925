/*
 * Wraps opendir(), readdir() and closedir(); a null dir_ stands for both a failed open and a
 * closed walker, and ends next() at once.
 */
#include "lib/dir_walker.h"

DIR_WALKER::DIR_WALKER(const char* path) : dir_(opendir(path)) {}

DIR_WALKER::~DIR_WALKER() { close(); }

bool DIR_WALKER::next(std::string& name) {
  if (!dir_) return false;
  while (struct dirent* entry = readdir(dir_)) {
    if (entry->d_name[0] == '.') continue;
    name = entry->d_name;
    return true;
  }
  return false;
}

void DIR_WALKER::close() {
  if (dir_) closedir(dir_);
  dir_ = nullptr;
}
