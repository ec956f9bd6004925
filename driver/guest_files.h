// Safe access to the files the guest writes into the slot's shared
// directory. The guest controls every entry of shared/ (it may plant
// symbolic links, directories, device nodes or FIFOs under any name), so a
// name is resolved one component at a time from an open descriptor of
// shared/, never following a link, and only a regular file is read or
// deleted. Anything else is refused with a logged error; a refusal is
// logged once per entry (until the name goes away or another entry, a
// plain file or another refused one, takes it), so a file looked for every
// second does not flood stderr.txt.
//
// Names are relative to shared/ (the directory "shared" of the current
// directory, which is the slot). Threads: main thread only.
#ifndef DRIVER_GUEST_FILES_H_
#define DRIVER_GUEST_FILES_H_

#include <stddef.h>

#include <string>

// Reads take at most this many bytes; a larger file is logged and its
// first part used.
constexpr size_t GUEST_FILE_READ_LIMIT = 1 << 20;

enum GUEST_FILE_KIND {
  GUEST_FILE_MISSING,  // no such entry (or no shared directory)
  GUEST_FILE_REGULAR,  // a regular file inside shared/
  GUEST_FILE_REFUSED,  // a link, a non-regular file, or a name leaving shared/ (logged)
};

// Looks at shared/<name> without opening it.
GUEST_FILE_KIND guest_file_kind(const std::string& name);

// Which file was read and how far it was written, from the descriptor the
// read used: two reads with equal stamps read the same, unchanged file.
struct GUEST_FILE_STAMP {
  unsigned long long device = 0, inode = 0;
  long long size = -1;
  long long modified_sec = 0, modified_nsec = 0;
  // The file did not change while it was read (its stamp was the same
  // before and after, and the read got all of its bytes).
  bool settled = false;

  bool same_file_as(const GUEST_FILE_STAMP& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified_sec == o.modified_sec && modified_nsec == o.modified_nsec;
  }
};

// Reads shared/<name> into out (cleared first). With tail_bytes != 0 and a
// longer file, reading starts tail_bytes before its end. Returns 0,
// E_NOT_FOUND (missing), E_OPEN (refused, or the open failed: logged) or
// E_FREAD (read error: logged). With `stamp`, also the stamp of what was
// read (on 0 only).
int read_guest_file(const std::string& name, std::string& out, size_t tail_bytes = 0,
                    GUEST_FILE_STAMP* stamp = nullptr);

// Deletes shared/<name> if it is a regular file. 0 also when it is
// missing; E_OPEN when refused (nothing is deleted), E_UNLINK when the
// unlink failed (logged).
int delete_guest_file(const std::string& name);

// Copies the slot file `source` to shared/<name> when nothing is under that
// name yet (an entry of any kind, a link too, counts as there and is left
// alone). 0 when copied, GUEST_FILE_PRESENT when something is there,
// else the program's error code (logged; a part copy is removed).
constexpr int GUEST_FILE_PRESENT = 1;
int copy_into_guest_file(const std::string& source, const std::string& name);

// Copies the bytes of the regular file shared/<name> to dest, a path out of
// the guest's reach, replacing it crash-safely. The bytes come through the
// one descriptor that was opened without following a link and checked, so
// a name the guest swaps for a link afterwards changes nothing. Returns 0,
// E_NOT_FOUND, E_OPEN (refused: logged), E_BUFFER_OVERFLOW (the file holds
// more than max_bytes; nothing written, not logged) or the error of the
// copy (logged; dest is left as it was).
int copy_guest_file_out(const std::string& name, const std::string& dest, size_t max_bytes);

// For its lifetime (one pass of the main loop) shared/ is opened once, at
// the first access, and every guest-file access starts from that
// descriptor; outside one, each access opens shared/ afresh. Names are
// still resolved from it one component at a time, without following
// links. A pass inside another changes nothing.
class GUEST_FILES_PASS {
 public:
  GUEST_FILES_PASS();
  ~GUEST_FILES_PASS();
  GUEST_FILES_PASS(const GUEST_FILES_PASS&) = delete;
  GUEST_FILES_PASS& operator=(const GUEST_FILES_PASS&) = delete;

 private:
  const bool outermost_;
};

// Logs every refusal again from now on (tests; nothing else needs it).
void forget_guest_file_refusals();

#endif  // DRIVER_GUEST_FILES_H_
