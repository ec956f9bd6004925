/*
 * Passes text messages through one-message slots in shared memory, and creates, attaches and
 * removes that memory. The slot functions rest on a flag byte: the sender fills the text before
 * setting it, and the receiver copies the text before clearing it. The memory comes either from a
 * System V segment found by key or from a mapped file, and the two kinds have separate release
 * functions. Failures come back as error codes, and the System V helpers mostly print the system's
 * reason as well.
 */
#include "runtime/client_segment.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/error_codes.h"

namespace {

// Indexed by SLOT_INDEX, so the order must follow that enum.
const char* const kSlotNames[SLOT_COUNT] = {
    "control",   "reserved_1",    "reserved_2", "graphics_info",
    "heartbeat", "status_report", "trickle_up", "trickle_down",
};

char load_flag(const MESSAGE_SLOT& slot) {
  return __atomic_load_n(&slot.present, __ATOMIC_ACQUIRE);
}

void store_flag(MESSAGE_SLOT& slot, char value) {
  __atomic_store_n(&slot.present, value, __ATOMIC_RELEASE);
}

// The text area belongs to the other process as much as to us: never look
// beyond its 1023 bytes for a terminator, even if the peer left none.
void copy_text(char* dst, const char* src) {
  // At most 1022 characters are copied, so dst needs 1023 bytes: a text of 2000 characters ends
  // with its NUL at index 1022.
  size_t n = strnlen(src, SLOT_TEXT_BYTES - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

const char* slot_name(int index) {
  if (index < 0 || index >= SLOT_COUNT) return "unknown";
  return kSlotNames[index];
}

bool slot_send(MESSAGE_SLOT& slot, const char* text) {
  // Test and store need no lock because a slot has one writer: once seen empty, it stays empty
  // until this writer fills it.
  if (load_flag(slot)) return false;
  slot_force(slot, text);
  return true;
}

void slot_force(MESSAGE_SLOT& slot, const char* text) {
  // A message still waiting is replaced, and the reader never sees it.
  copy_text(slot.text, text);
  store_flag(slot, 1);
}

bool slot_receive(MESSAGE_SLOT& slot, char* out) {
  if (!load_flag(slot)) return false;
  copy_text(out, slot.text);
  // Clearing the flag hands the slot back to the writer, so it must come after the copy or a new
  // message could overwrite the text being read.
  store_flag(slot, 0);
  return true;
}

bool slot_full(const MESSAGE_SLOT& slot) { return load_flag(slot) != 0; }

void segment_clear(CLIENT_SEGMENT& segment) {
  // Zero flags make all slots empty, so messages still waiting are lost.
  memset(static_cast<void*>(&segment), 0, sizeof(segment));
}

int attach_shmem(int key, char*& base) {
  // Size 0 and no flags only look up an existing segment; nothing is created.
  int id = shmget(key, 0, 0);
  if (id < 0) {
    perror("shmget in attach_shmem");
    return E_SHMGET;
  }
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    perror("shmat");
    return E_SHMAT;
  }
  base = static_cast<char*>(p);
  return 0;
}

int attach_mapped_file(const char* path, char*& base, size_t* mapped_bytes) {
  base = nullptr;
  if (mapped_bytes) *mapped_bytes = 0;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return E_SHMGET;
  struct stat st;
  // An empty file is refused because mmap does not accept a length of 0.
  if (fstat(fd, &st) != 0 || st.st_size == 0) {
    close(fd);
    return E_SHMGET;
  }
  size_t length = static_cast<size_t>(st.st_size);
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping keeps its own hold on the file, so the descriptor is no longer needed.
  close(fd);
  if (p == MAP_FAILED) return E_SHMGET;
  base = static_cast<char*>(p);
  if (mapped_bytes) *mapped_bytes = length;
  return 0;
}

int make_shmem(int key, int size, int group, char*& base) {
  if (key == IPC_PRIVATE) {
    // Every such call makes a new segment, and the application attaches by
    // key: it could never find this one.
    fprintf(stderr, "shmget: key 0 is IPC_PRIVATE, which no application can attach by key\n");
    return E_SHMGET;
  }
  // Only a segment made here is removed again when a later step fails.
  bool made = true;
  // IPC_EXCL makes the call fail if the key is already in use, which is how a new segment is told
  // from an existing one.
  int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0666);
  if (id < 0 && errno == EEXIST) {
    made = false;
    id = shmget(key, size, IPC_CREAT | 0666);
  }
  if (id < 0) id = shmget(key, size, IPC_CREAT | 0600);
  if (id < 0) {
    perror("shmget");
    fprintf(stderr, "shmem size: %d\n", size);
    return E_SHMGET;
  }
  int rc = 0;
  if (group) {
    struct shmid_ds ds;
    // IPC_SET writes owner, group and mode together, so the current record is read first and only
    // the group changed.
    if (shmctl(id, IPC_STAT, &ds) != 0) {
      perror("shmget: shmctl STAT");
      rc = E_SHMGET;
    } else {
      ds.shm_perm.gid = static_cast<gid_t>(group);
      if (shmctl(id, IPC_SET, &ds) != 0) {
        perror("shmget: shmctl IPC_SET");
        rc = E_SHMGET;
      }
    }
  }
  if (!rc) {
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
      perror("shmat");
      rc = E_SHMAT;
    } else {
      base = static_cast<char*>(p);
    }
  }
  if (rc && made) shmctl(id, IPC_RMID, nullptr);
  return rc;
}

int remove_shmem(int key) {
  int id = shmget(key, 0, 0);
  // Any failed lookup counts as nothing to remove.
  if (id < 0) return 0;
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0) {
    perror("shmctl STAT");
    return E_SHMCTL;
  }
  // This only marks the segment: the memory lasts until the last process attached to it detaches.
  if (shmctl(id, IPC_RMID, &ds) != 0) {
    perror("shmctl RMID");
    return E_SHMCTL;
  }
  return 0;
}

int release_shmem(char* base) {
  if (shmdt(base) != 0) return E_SHMCTL;
  return 0;
}

int make_mapped_file(const char* path, unsigned size, char*& base) {
  base = nullptr;
  if (size == 0) return E_SHMGET;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return E_SHMGET;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return E_SHMGET;
  }
  if (st.st_size < static_cast<off_t>(size)) {
    const char zero = 0;
    // Writing the last byte grows the file, and the gap reads as zeros: for 8192 the byte goes to
    // offset 8191. Without this, touching mapped pages beyond the file's end would raise SIGBUS. A
    // file that is long enough keeps its contents.
    if (pwrite(fd, &zero, 1, static_cast<off_t>(size) - 1) != 1) {
      close(fd);
      return E_SHMGET;
    }
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return E_SHMGET;
  base = static_cast<char*>(p);
  return 0;
}

void release_mapping(char* base, size_t bytes) {
  // The length must be the one that was mapped: mapped_bytes from attach_mapped_file, or the size
  // given to make_mapped_file. A null base is ignored.
  if (base) munmap(base, bytes);
}
