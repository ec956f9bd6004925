// The 8192-byte segment the client shares with the application: eight
// one-message mailboxes of 1024 bytes, back to back (runtime/FORMATS.md).
// Both sides include this header; the make_ and remove_ helpers are for the
// client side.
//
// Each slot has one writer and one reader and no lock. The writer stores the
// text and then sets the flag byte; the reader copies the text and then
// clears it. The flag is accessed with acquire/release atomics so that the
// text is complete whenever the flag is seen set, across processes too.
#ifndef RUNTIME_CLIENT_SEGMENT_H_
#define RUNTIME_CLIENT_SEGMENT_H_

#include <stddef.h>

constexpr int SEGMENT_BYTES = 8192;
constexpr int SLOT_BYTES = 1024;
constexpr int SLOT_TEXT_BYTES = 1023;  // at most 1022 characters + NUL

struct MESSAGE_SLOT {
  char present;  // 0 = empty, nonzero = a message is waiting
  char text[SLOT_TEXT_BYTES];
};

// Slot order in the segment; the offset of slot i is i * 1024.
enum SLOT_INDEX {
  SLOT_CONTROL = 0,        // client -> application
  SLOT_RESERVED_1 = 1,     // never touched by the application
  SLOT_RESERVED_2 = 2,     // never touched by the application
  SLOT_GRAPHICS_INFO = 3,  // application -> client
  SLOT_HEARTBEAT = 4,      // client -> application
  SLOT_STATUS_REPORT = 5,  // application -> client
  SLOT_TRICKLE_UP = 6,     // application -> client
  SLOT_TRICKLE_DOWN = 7,   // client -> application
  SLOT_COUNT = 8,
};

// Name of a slot as used in logs and FORMATS.md ("control", "heartbeat"...).
const char* slot_name(int index);

struct CLIENT_SEGMENT {
  MESSAGE_SLOT control;
  MESSAGE_SLOT reserved_1;
  MESSAGE_SLOT reserved_2;
  MESSAGE_SLOT graphics_info;
  MESSAGE_SLOT heartbeat;
  MESSAGE_SLOT status_report;
  MESSAGE_SLOT trickle_up;
  MESSAGE_SLOT trickle_down;

  MESSAGE_SLOT& slot(int index) { return (&control)[index]; }
};

static_assert(sizeof(MESSAGE_SLOT) == SLOT_BYTES, "slot layout");
static_assert(sizeof(CLIENT_SEGMENT) == SEGMENT_BYTES, "segment layout");

// False (and nothing changed) when the slot still holds a message; else
// stores `text` cut to 1022 characters, sets the flag, true.
bool slot_send(MESSAGE_SLOT& slot, const char* text);
// Stores and sets the flag whether or not a message is waiting.
void slot_force(MESSAGE_SLOT& slot, const char* text);
// False when the slot is empty; else copies the text into `out` (1024
// bytes), clears the flag, true.
bool slot_receive(MESSAGE_SLOT& slot, char* out);
// Whether a message is waiting (the writer's test before offering one).
bool slot_full(const MESSAGE_SLOT& slot);
void segment_clear(CLIENT_SEGMENT& segment);

// Attach an existing System V segment by key. E_SHMGET / E_SHMAT (with a
// perror line) or 0 and `base`.
int attach_shmem(int key, char*& base);
// Map an existing file read-write, shared, at its own size. E_SHMGET or 0,
// `base` and (if given) the mapped length in `mapped_bytes`. The mapping
// stays for the life of the process unless released with release_mapping.
int attach_mapped_file(const char* path, char*& base, size_t* mapped_bytes = nullptr);

// Client side: get or create a System V segment (0666, else 0600), give it
// `group` when nonzero, attach it. E_SHMGET, E_SHMAT or 0. A segment this
// call created is removed again when a later step fails. Key 0
// (IPC_PRIVATE) is refused: the application could not attach it by key.
int make_shmem(int key, int size, int group, char*& base);
// Client side: mark the segment with `key` for removal; 0 when there is none.
// E_SHMCTL on failure.
int remove_shmem(int key);
// Detach a System V segment. E_SHMCTL on failure, else 0.
int release_shmem(char* base);
// Client side: open or create `path` (0666), grow it to `size` bytes if
// shorter, map `size` bytes shared. E_SHMGET (base null) or 0.
int make_mapped_file(const char* path, unsigned size, char*& base);
// Unmap what attach_mapped_file or make_mapped_file returned.
void release_mapping(char* base, size_t bytes);

#endif  // RUNTIME_CLIENT_SEGMENT_H_
