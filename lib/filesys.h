// Wrappers over the POSIX file interface: an fopen that tolerates
// interrupted calls, existence and type tests, copying, deleting with
// retries, directory creation, walking and sizing, whole-file reading.
// Results are 0 or an E_ code (lib/error_codes.h); nothing is logged except
// by filesystem_space. Path buffers are 4096 bytes throughout.
#ifndef LIB_FILESYS_H_
#define LIB_FILESYS_H_

#include <dirent.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

constexpr int PATH_BUFFER_SIZE = 4096;

// The last path remove_file failed to delete (last writer wins).
extern "C" char tavix_failed_file[4096];

// fopen with close-on-exec. A read mode on a missing path gives null at
// once. A failed open is retried up to 5 times after random sleeps of up to
// 1 second while the failure is EINTR; any other failure gives null after
// one such sleep.
FILE* open_with_retry(const char* path, const char* mode);

bool path_exists(const char* path);                      // stat succeeds (links followed)
bool entry_exists(const char* path);                     // lstat succeeds (dangling link too)
bool is_directory(const char* path);                     // lstat: a link to a dir is not one
bool is_directory_following_links(const char* path);     // stat form
bool is_symbolic_link(const char* path);                 // lstat
bool is_regular_file(const char* path);                  // lstat
bool is_regular_file_following_links(const char* path);  // stat form

// Size in bytes; E_NOT_FOUND when the path cannot be stat'ed.
int file_bytes(const char* path, double& size);

// Copies the bytes only (no permissions). E_FOPEN if either file cannot be
// opened, E_FWRITE on a short write.
int copy_file_contents(const char* from, const char* to);

// 0 when the path does not exist or was unlinked. Otherwise retries for 5
// seconds with random sleeps of up to 2 seconds, then copies the path into
// tavix_failed_file and returns E_UNLINK.
int remove_file(const char* path);

// 0 when already a directory (lstat); else mkdir with mode 0771 regardless
// of the umask. E_MKDIR on failure. Main thread only (changes the umask).
int make_directory(const char* path);

// REQUIRES: out holds PATH_BUFFER_SIZE bytes.
// out = current directory, plus "/" and relative when relative is not empty.
void to_absolute_path(const char* relative, char* out);

// REQUIRES: out holds PATH_BUFFER_SIZE bytes.
void current_directory(char* out);

// 0 when the path exists, else creates it empty: E_FOPEN when it cannot be
// created, E_FWRITE when closing it fails.
int touch_empty_file(const char* path);

// Reads the file into a malloc'ed, terminated buffer the caller releases
// with free(). With max_len != 0 and a larger file only max_len
// bytes are read: the last ones when tail, else the first ones.
// E_NOT_FOUND, E_FOPEN or E_MALLOC on failure (out untouched).
int read_whole_file(const char* path, char*& out, unsigned max_len, bool tail);

// As read_whole_file into a string, which is cleared first and ends at the
// first NUL byte of the file.
int read_file_text(const char* path, std::string& out, unsigned max_len = 0, bool tail = false);

// Next entry other than "." and ".." (hidden ones included), copied bounded
// by size. E_NOT_FOUND at the end, E_READDIR on a read error.
int next_directory_entry(DIR* dir, char* out, int size);

// True also when the directory cannot be opened.
bool directory_is_empty(const char* path);

// Sum of the sizes of the regular files (lstat) in path; subdirectories are
// entered only when recurse. E_OPENDIR when path cannot be opened.
int directory_bytes(const char* path, double& size, bool recurse);

// Deletes everything below path (not path itself). An unopenable directory
// gives 0; otherwise the first remove_file error is returned.
int empty_directory(const char* path);

// Creates base/a, base/a/b ... for each component of relative followed by
// '/'; the part after the last '/' is not created. E_BUFFER_OVERFLOW when
// the two lengths reach 4096, else the first make_directory error.
int make_directory_path(const char* base, const char* relative);

int remove_directory(const char* path);  // E_RMDIR on failure

// rename; else /bin/mv (no shell); else E_FILE_MISSING when from does not
// exist, or rename retried for 5 seconds with random sleeps of up to 2
// seconds (E_RENAME when it still fails).
int move_path(const char* from, const char* to);

// total and free (for unprivileged users) bytes of the filesystem holding
// path. On failure writes a "statvfs" perror line and returns E_STATFS.
int filesystem_space(double& total, double& free_bytes, const char* path);

// Mode, owner and group of from (lstat) applied to to. E_STAT, E_CHMOD or
// E_CHOWN.
int copy_owner_and_mode(const char* from, const char* to);

// Changes only the group; gid 0 does nothing. E_CHOWN on failure.
int set_group(const char* path, gid_t gid);

int truncate_file(const char* path, double length);  // E_TRUNCATE

// Locks "<dir>/lockfile" with one process-wide FILE_LOCKER. A lock held by
// another process gives E_ALREADY_RUNNING; other results as FILE_LOCKER.
int lock_directory(const char* dir);

// lock_directory until it succeeds, sleeping 1 second after each failure;
// the last result once more than `seconds` have passed.
int lock_directory_with_timeout(const char* dir, double seconds);

#endif  // LIB_FILESYS_H_
