// Lists the names in one directory, skipping every name that begins with
// '.' (so "." and ".." and hidden files).
#ifndef LIB_DIR_WALKER_H_
#define LIB_DIR_WALKER_H_

#include <dirent.h>

#include <string>

class DIR_WALKER {
 public:
  // A directory that cannot be opened gives a walker whose next() is false.
  explicit DIR_WALKER(const char* path);
  ~DIR_WALKER();
  DIR_WALKER(const DIR_WALKER&) = delete;
  DIR_WALKER& operator=(const DIR_WALKER&) = delete;

  // The next name not beginning with '.'; false at the end, after close()
  // or without a handle.
  bool next(std::string& name);

  // Releases the handle; safe to call more than once.
  void close();

 private:
  DIR* dir_;
};

#endif  // LIB_DIR_WALKER_H_
