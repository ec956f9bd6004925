// Every way guestkeeper ends a job, with a stable id, and the closing line
// that says which one it was. The driver writes that line as the last thing
// before it leaves; `guestkeeper --explain` reads it back from stderr.txt.
// Both use this one table, so an id can be renamed or added in one place
// only. Ids are part of the log's interface: never reuse or rename one.
#ifndef LIB_JOB_ENDINGS_H_
#define LIB_JOB_ENDINGS_H_

#include <string>
#include <string_view>

enum JOB_ENDING {
  // Start-up checks.
  END_HYPERVISOR_NOT_DETECTED,
  END_SANDBOX_WINDOW_CONFLICT,
  END_HYPERVISOR_VERSION_INCOMPATIBLE,
  END_HYPERVISOR_NOT_READY,
  END_JOB_FILE_UNUSABLE,
  END_DURATION_EXCEEDED_AT_START,
  // `run` failed.
  END_START_CLIENT_STOPPED,
  END_START_VM_ALREADY_RUNNING,
  END_START_UPGRADE_NEEDED,
  END_START_TIMED_OUT,
  END_RESTORE_SERVICE_LOST,
  END_START_SESSION_LOCKED,
  END_REGISTER_ONLY,
  END_START_FAILED,
  // The VM is not online after the start wait.
  END_HWACCEL_DISABLED,
  END_HWACCEL_UNSUPPORTED,
  END_HWACCEL_IN_USE,
  END_HOST_OUT_OF_MEMORY_AT_START,
  END_ONLINE_TIMEOUT,
  END_NOT_ONLINE,
  // The main loop.
  END_HYPERVISOR_LOST,
  END_CLIENT_QUIT,
  END_CLIENT_ABORT,
  END_GUEST_COMPLETED,
  END_GUEST_TEMPORARY_EXIT,
  END_HOST_OUT_OF_MEMORY,
  END_PREMATURE_SHUTDOWN,
  END_VM_EXITED,
  END_GUEST_OUT_OF_MEMORY,
  END_PAUSE_FAILED,
  END_RESUME_FAILED,
  END_CHECKPOINT_FAILED,
  END_DURATION_REACHED,
  END_NO_PROGRESS,
  END_COMPLETION_FILE_UNREADABLE,
  END_VM_UNMANAGEABLE,
  // Any stage.
  END_TEMPORARY_EXIT_UNRECORDED,
  JOB_ENDING_COUNT
};

// How the process leaves: the runtime's finish (a status for the project),
// its temporary exit (a delay and a reason; the client restarts the job),
// or a plain process exit with a status and no marker file.
enum ENDING_KIND { ENDING_FINISH, ENDING_TEMPORARY, ENDING_EXIT };

struct JOB_ENDING_INFO {
  JOB_ENDING ending;
  const char* id;  // stable, lower case with '-'
  ENDING_KIND kind;
  const char* meaning;           // one sentence: what happened
  const char* project_advice;    // one sentence for the project team
  const char* volunteer_advice;  // what to tell the volunteer; null when the fix is not theirs
};

const JOB_ENDING_INFO& job_ending_info(JOB_ENDING ending);
// The entry of an id; null for an id the table does not hold.
const JOB_ENDING_INFO* find_job_ending(std::string_view id);

// One ending as it happened.
struct JOB_END {
  JOB_ENDING ending = END_START_FAILED;
  int status = 0;      // finish or exit status
  int delay = 0;       // temporary exit
  std::string reason;  // temporary exit; empty: none
  bool has_code = false;
  int code = 0;  // the hypervisor or program code that decided it
};

JOB_END finish_ending(JOB_ENDING ending, int status);
JOB_END temporary_ending(JOB_ENDING ending, int delay, const std::string& reason);
JOB_END exit_ending(JOB_ENDING ending, int status);
// The same ending, decided by `code`.
JOB_END with_code(JOB_END end, int code);

// The closing line's message (without the log line prefix):
//   "Ending: guest-completed; finish, status 0"
//   "Ending: start-failed; finish, status -2135228412; code -2135228412"
//   "Ending: hypervisor-lost; temporary exit, delay 86400, reason \"VM job ...\""
//   "Ending: client-quit; temporary exit, delay 86400, no reason"
//   "Ending: duration-exceeded-at-start; exit, status 197"
// The reason is made log-safe (a line end shows as \x0a) and comes last, so
// it is the text between the first and the last quote of its field.
std::string closing_line(const JOB_END& end);

// Reads a message written by closing_line back; false when `message` is no
// closing line or names an id the table does not hold.
bool parse_closing_line(std::string_view message, JOB_END& end);

constexpr std::string_view CLOSING_LINE_START = "Ending: ";

#endif  // LIB_JOB_ENDINGS_H_
