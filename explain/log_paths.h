// The logs `--explain` reads: files named on the command line, every
// stderr.txt under a directory named there, standard input for "-".
#ifndef EXPLAIN_LOG_PATHS_H_
#define EXPLAIN_LOG_PATHS_H_

#include <functional>
#include <string>

// A log's path, and why it cannot be read when that is already known
// (empty otherwise).
using LOG_VISITOR = std::function<void(const std::string& path, const std::string& error)>;

// Calls `visit` with each log of `path`, in a stable order: the path
// itself when it is a file or "-"; for a directory every file named
// stderr.txt below it, names sorted in each directory. Symbolic links
// inside a directory are not followed (a link back up would never end); a
// path named on the command line is followed. Returns false and sets
// `error` when `path` itself cannot be found; a directory that cannot be
// listed is given to `visit` as an unreadable log of its own name.
bool for_each_log(const std::string& path, const LOG_VISITOR& visit, std::string& error);

#endif  // EXPLAIN_LOG_PATHS_H_
