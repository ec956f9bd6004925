// The client's end of the shared segment: creates it (the mapped file
// tavix_mmap_file in the slot, or a System V segment by key), sends on the
// client-to-application slots and takes the application's messages.
#ifndef EMULATOR_CLIENT_CLIENT_CHANNEL_H_
#define EMULATOR_CLIENT_CLIENT_CHANNEL_H_

#include <string>

#include "runtime/client_segment.h"

class CLIENT_CHANNEL {
 public:
  CLIENT_CHANNEL() = default;
  ~CLIENT_CHANNEL();  // close()
  CLIENT_CHANNEL(const CLIENT_CHANNEL&) = delete;
  CLIENT_CHANNEL& operator=(const CLIENT_CHANNEL&) = delete;

  // shm_key -1: SEGMENT_BYTES in slot_dir/tavix_mmap_file; else a System V
  // segment with that key. The segment starts all zero. 0, or E_SHMGET /
  // E_SHMAT with a message in error.
  int create(const std::string& slot_dir, int shm_key, std::string& error);
  // Unmaps or detaches; a System V segment is also removed. Idempotent.
  void close();
  bool is_open() const { return segment_ != nullptr; }

  // Empties every slot, for a fresh start of the job program.
  void clear();

  // False while the application has not taken the previous message.
  bool send(SLOT_INDEX slot, const std::string& text);
  // False when the application has placed nothing.
  bool receive(SLOT_INDEX slot, std::string& text);

 private:
  CLIENT_SEGMENT* segment_ = nullptr;
  int shm_key_ = -1;
};

// What a status report says; fields a report leaves out keep their value,
// so other_pid and the byte counts of one extended report stay known.
struct STATUS_REPORT {
  double current_cpu_time = 0;
  double checkpoint_cpu_time = 0;
  double fraction_done = 0;
  int other_pid = 0;
  double bytes_sent = 0;
  double bytes_received = 0;
  bool want_network = false;
};

// Reads the tags of one status_report message into r. False when the
// message holds none of the three times (r then unchanged).
bool parse_status_report(const std::string& text, STATUS_REPORT& r);

// The text of <tag>...</tag> in message; false when absent or unterminated.
bool tag_text(const std::string& message, const char* tag, std::string& out);

#endif  // EMULATOR_CLIENT_CLIENT_CHANNEL_H_
