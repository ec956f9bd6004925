/*
 * Recognises how a job ended from a single log line, by comparing the line with a constant table
 * of known texts. match_ending_line walks the table in order, stops at the first row that fits and
 * copies that row's status, delay, reason and code to the caller. Where a row's text stops just
 * before a number, the number is read from the rest of the message and takes the place of the
 * row's own values. Nothing is kept between calls.
 */
#include "explain/ending_lines.h"

#include "lib/str_util.h"

namespace {

// One day in seconds: 24 * 60 * 60 = 86400.
constexpr int kDay = 86400;
constexpr int kExec = -148;
// The value is too large for a positive int, so it is written unsigned and cast. The int then
// holds -2135228409, which has the same 32 bits as 0x80BB0007.
constexpr int kSessionLocked = static_cast<int>(0x80BB0007u);
const char* const kCleanUp = "VM environment needed to be cleaned up.";
const char* const kUnmanageable = "VM job unmanageable, restarting later.";

// What follows a line's text: nothing (the whole message), a number that
// is the finish status and its code, a code, or any text.
enum NUMBER { NO_NUMBER, STATUS_AND_CODE, CODE_ONLY, ANY_TEXT };

struct ENDING_LINE {
  // NO_NUMBER rows are compared for equality, so leading spaces and the final full stop are part
  // of the text. For the other kinds this is a prefix and must end exactly where the number or
  // free text begins.
  const char* text;  // the whole message, or the part before the number
  bool note_line;
  NUMBER number;
  JOB_ENDING ending;
  // Kept apart from the value because 0 is a real status: the "Virtual machine exited." row fixes
  // status 0, while "VM Completion File Detected." fixes none.
  bool has_status;
  int status;
  int delay;  // 0: not known
  const char* reason;
  bool has_code;
  // The STATUS_AND_CODE and CODE_ONLY rows leave this 0 with has_code false, since their code
  // comes from the message.
  int code;
};

// Lines only one ending writes, as the driver writes them.
const ENDING_LINE kLines[] = {
    {"Could not detect VM Hypervisor. Rescheduling execution for a later date.", false, NO_NUMBER,
     END_HYPERVISOR_NOT_DETECTED, false, 0, kDay, "Detection of VM Hypervisor failed.", false, 0},
    {"Invalid configuration detected.", false, NO_NUMBER, END_SANDBOX_WINDOW_CONFLICT, false, 0,
     kDay, "Incompatible configuration detected.", false, 0},
    {"Incompatible version of VirtualBox detected. Please upgrade to a later version.", false,
     NO_NUMBER, END_HYPERVISOR_VERSION_INCOMPATIBLE, false, 0, kDay,
     "Incompatible version of VirtualBox detected; please upgrade.", false, 0},
    // The reason is the probe's, not logged.
    {"Could not communicate with VM Hypervisor. Rescheduling execution for a later date.", false,
     NO_NUMBER, END_HYPERVISOR_NOT_READY, false, 0, kDay, nullptr, false, 0},
    {"ERROR: Cannot parse job file: ", false, STATUS_AND_CODE, END_JOB_FILE_UNUSABLE, false, 0, 0,
     nullptr, false, 0},
    {"    This is a temporary problem and so this job will be rescheduled for another time.", true,
     NO_NUMBER, END_START_CLIENT_STOPPED, false, 0, kDay, kCleanUp, false, 0},
    {"   NOTE: VM was already running.", true, NO_NUMBER, END_START_VM_ALREADY_RUNNING, false, 0,
     kDay, kCleanUp, false, 0},
    {"    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical",
     true, NO_NUMBER, END_RESTORE_SERVICE_LOST, true, kExec, 0, nullptr, true,
     static_cast<int>(0x800706BAu)},
    {"   NOTE: VM session lock error encountered.", true, NO_NUMBER, END_START_SESSION_LOCKED,
     false, 0, kDay, kCleanUp, true, kSessionLocked},
    {"    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED", true, NO_NUMBER, END_HWACCEL_DISABLED, true,
     kExec, 0, nullptr, false, 0},
    // Releases before the closing line finished this one with whatever the
    // last progress report returned: no status from the line.
    {"   NOTE: VirtualBox has reported an improperly configured virtual machine. It was "
     "configured to require",
     true, NO_NUMBER, END_HWACCEL_UNSUPPORTED, false, 0, 0, nullptr, false, 0},
    {"   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
     "acceleration",
     true, NO_NUMBER, END_HWACCEL_IN_USE, false, 0, kDay,
     "Forign VM Hypervisor locked hardware acceleration features.", false, 0},
    {"   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
     "machine.",
     true, NO_NUMBER, END_HOST_OUT_OF_MEMORY_AT_START, false, 0, kDay,
     "VM Hypervisor was unable to allocate enough memory to start VM.", false, 0},
    {"   NOTE: VM failed to enter an online state within the timeout period.", true, NO_NUMBER,
     END_ONLINE_TIMEOUT, false, 0, kDay,
     "VM Hypervisor failed to enter an online state in a timely fashion.", false, 0},
    {"ERROR: Guestkeeper lost communication with VirtualBox, rescheduling task for a later time.",
     false, NO_NUMBER, END_HYPERVISOR_LOST, false, 0, kDay, kUnmanageable, false, 0},
    {"VM Completion File Detected.", false, NO_NUMBER, END_GUEST_COMPLETED, false, 0, 0, nullptr,
     false, 0},
    {"VM Temporary Exit File Detected.", false, NO_NUMBER, END_GUEST_TEMPORARY_EXIT, false, 0, 0,
     nullptr, false, 0},
    {"NOTE: VirtualBox has failed to allocate enough memory to continue.", false, NO_NUMBER,
     END_HOST_OUT_OF_MEMORY, false, 0, kDay, "VM Hypervisor was unable to allocate enough memory.",
     false, 0},
    {"VM Premature Shutdown Detected.", false, NO_NUMBER, END_PREMATURE_SHUTDOWN, false, 0, 0,
     nullptr, false, 0},
    {"Virtual machine exited.", false, NO_NUMBER, END_VM_EXITED, true, 0, 0, nullptr, false, 0},
    {"ERROR: VM reports there is not enough memory to finish the task.", false, NO_NUMBER,
     END_GUEST_OUT_OF_MEMORY, true, 205, 0, nullptr, false, 0},
    {"ERROR: VM task failed to pause, rescheduling task for a later time.", false, NO_NUMBER,
     END_PAUSE_FAILED, false, 0, kDay, kUnmanageable, true, kSessionLocked},
    {"ERROR: VM task failed to resume, rescheduling task for a later time.", false, NO_NUMBER,
     END_RESUME_FAILED, false, 0, kDay, kUnmanageable, true, kSessionLocked},
    {"ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (", false,
     CODE_ONLY, END_CHECKPOINT_FAILED, false, 0, kDay, kUnmanageable, false, 0},
    {"ERROR: Exiting without the temporary exit file; the client will restart the job from its "
     "last checkpoint.",
     false, NO_NUMBER, END_TEMPORARY_EXIT_UNRECORDED, true, 0, 0, nullptr, false, 0},
    {"ERROR: VM Completion File has no exit status on its first line (", false, ANY_TEXT,
     END_COMPLETION_FILE_UNREADABLE, true, 207, 0, nullptr, false, 0},
    {"NOTE: VM was saved by another application. Its saved state is kept and the job will resume "
     "from it when it is restarted.",
     false, NO_NUMBER, END_VM_UNMANAGEABLE, false, 0, kDay,
     "VM was saved by another application, resuming later.", false, 0},
    {"ERROR: VM has stayed in a state guestkeeper cannot manage (", false, ANY_TEXT,
     END_VM_UNMANAGEABLE, false, 0, kDay, kUnmanageable, false, 0},
    {"ERROR: No progress from the guest for ", false, ANY_TEXT, END_NO_PROGRESS, true, 206, 0,
     nullptr, false, 0},
};

}  // namespace

// The first fitting row wins, so a new row whose prefix also covers a later row's text would hide
// that later row.
bool match_ending_line(std::string_view message, bool note_line, LINE_ENDING& out) {
  // The loop reads message[0], which needs at least one character.
  if (message.empty()) return false;
  for (const ENDING_LINE& l : kLines) {
    // Both kinds of comparison need equal first characters, so this skips most rows cheaply. The
    // note_line test keeps an indented note text from matching a prefixed log line, and the
    // reverse.
    if (l.note_line != note_line || l.text[0] != message[0]) continue;
    const std::string_view text(l.text);
    // A message shorter than the prefix is no problem: substr clips to what is there and the
    // comparison then fails.
    if (l.number == NO_NUMBER ? message != text : message.substr(0, text.size()) != text) continue;
    LINE_ENDING e;
    e.ending = l.ending;
    e.has_status = l.has_status;
    e.status = l.status;
    // A delay of 0 in the table means unknown, so a row cannot state a known delay of zero.
    e.has_delay = l.delay != 0;
    e.delay = l.delay;
    e.reason = l.reason;
    e.has_code = l.has_code;
    e.code = l.code;
    int number = 0;
    // ANY_TEXT rows stay out of this, so their status comes from the table even if digits follow
    // the prefix. If no number can be read, the row's own values stand.
    if ((l.number == STATUS_AND_CODE || l.number == CODE_ONLY) &&
        leading_int(message.substr(text.size()), number)) {
      // Zero is not reported as a code. If the job file line ends in -112, status and code both
      // become -112; if it ends in 0, the status is 0 and there is no code.
      e.has_code = number != 0;
      e.code = number;
      if (l.number == STATUS_AND_CODE) {
        e.has_status = true;
        e.status = number;
      }
    }
    // Written only on a match, so after a false return the caller's value is unchanged.
    out = e;
    return true;
  }
  return false;
}
