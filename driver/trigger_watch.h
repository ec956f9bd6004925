// When the driver may act on a trigger file the guest writes (completion,
// temporary exit). A guest may still be writing the file when the driver
// first sees it (real guests truncate it, then fill it a moment later), so
// while the VM may run a file counts only once two looks at least a pass
// apart find it unchanged (same file, size and modification time), and a
// completion file only once its first line is an exit status as well.
// Once the VM has stopped the file cannot change: one look that finds a
// usable file is enough.
//
// One watch per trigger file, looked at once a pass; it keeps what the
// last look saw. Main thread only.
#ifndef DRIVER_TRIGGER_WATCH_H_
#define DRIVER_TRIGGER_WATCH_H_

#include <string>

#include "driver/guest_files.h"

enum TRIGGER_VERDICT {
  TRIGGER_ABSENT,  // no such file (or a refused entry)
  TRIGGER_WAIT,    // there, but it may still change: look again next pass
  TRIGGER_READY,   // act on the text read
  // A completion file whose first line is no exit status: for
  // COMPLETION_UNPARSEABLE_SECONDS while the VM may run, or at once when
  // it has stopped (nothing will write it any more).
  TRIGGER_UNPARSEABLE,
};

// How long a completion file may stay without a status while the guest
// runs before the job ends with FINISH_COMPLETION_FILE_UNUSABLE.
constexpr double COMPLETION_UNPARSEABLE_SECONDS = 60;

class TRIGGER_WATCH {
 public:
  // needs_status: the file's first line must be an exit status (the
  // completion file; an empty temporary-exit file means delay 0).
  explicit TRIGGER_WATCH(bool needs_status) : needs_status_(needs_status) {}

  // Looks at shared/<name> (an empty name: absent). vm_stopped: the VM is
  // powered off or crashed, so nothing writes the file any more. `now` is
  // the monotonic clock. The file's text is left in `text`.
  TRIGGER_VERDICT look(const std::string& name, bool vm_stopped, double now, std::string& text);

 private:
  bool needs_status_;
  bool seen_ = false;  // last_ holds the look of an earlier pass
  GUEST_FILE_STAMP last_;
  double unparseable_since_ = -1;
};

#endif  // DRIVER_TRIGGER_WATCH_H_
