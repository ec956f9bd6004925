// An exclusive advisory lock on one file (fcntl record lock). Record locks
// belong to the process: a second lock from the same process succeeds, one
// from another process is refused at once.
#ifndef LIB_FILE_LOCKER_H_
#define LIB_FILE_LOCKER_H_

struct FILE_LOCKER {
  int fd;  // -1 when no file is open
  bool locked;

  FILE_LOCKER() : fd(-1), locked(false) {}
  // Closes the descriptor (which drops the lock) but leaves the file.
  ~FILE_LOCKER();
  FILE_LOCKER(const FILE_LOCKER&) = delete;
  FILE_LOCKER& operator=(const FILE_LOCKER&) = delete;

  // Opens path (created with mode 0664) unless already open, then takes a
  // non-blocking write lock on the whole file. A lock on a file that path
  // no longer names (its holder deleted it meanwhile) does not count: the
  // file is opened afresh and locked again. E_OPEN when the file cannot be
  // opened; E_FCNTL when the lock is refused (the descriptor stays open so
  // a later call can retry).
  int lock(const char* path);

  // When locked: deletes path, then closes the descriptor (so the file is
  // gone before anyone else can lock it). Without the lock only the
  // descriptor is closed; the file belongs to its holder. Always 0.
  int unlock(const char* path);
};

#endif  // LIB_FILE_LOCKER_H_
