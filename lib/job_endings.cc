/*
 * Turns the outcome of a job into one machine-readable log line and back. kEndings describes each
 * ending once: its id, its kind, and texts on what happened and what can be done. Three builders
 * make a JOB_END, one per kind; with_code adds an optional code, closing_line writes the record
 * and parse_closing_line reads it. The kind in the table decides whether a delay and reason or a
 * status is written, so the builders assert that the ending has their kind. Writer and parser must
 * change together, in wording and in field order.
 */
#include "lib/job_endings.h"

#include <assert.h>
#include <stdio.h>

#include "lib/log_text.h"
#include "lib/str_util.h"

namespace {

// One-letter kinds keep the rows of the table short. F rows are closed with a status, T rows with
// a delay and a reason, and X rows with a status but no finish.
constexpr ENDING_KIND F = ENDING_FINISH;
constexpr ENDING_KIND T = ENDING_TEMPORARY;
constexpr ENDING_KIND X = ENDING_EXIT;

// Fills the middle text of the rows that share it. The texts of a row run: what happened, advice
// about the job, then advice for the host, which is null when there is none.
const char* const kRestartsItself =
    "The client restarts the job after the delay; act only when it is frequent.";

// In the order of JOB_ENDING (checked in job_ending_info).
const JOB_ENDING_INFO kEndings[] = {
    {END_HYPERVISOR_NOT_DETECTED, "hypervisor-not-detected", T,
     "VBoxManage --version failed: VirtualBox is missing or broken on the host.",
     "Nothing in the job can fix this; the job is retried in a day.",
     "Install or repair VirtualBox so that `VBoxManage --version` works for the client's user."},
    {END_SANDBOX_WINDOW_CONFLICT, "sandbox-window-conflict", T,
     "The client runs as a service (sandbox) and was asked to show the VM's window.",
     "Nothing in the job can fix this; the job is retried in a day.",
     "Turn off showing the VM window, or install the client as a normal program."},
    {END_HYPERVISOR_VERSION_INCOMPATIBLE, "hypervisor-version-incompatible", T,
     "VirtualBox 4.2.6, 4.2.18 or 4.3.0, which cannot run these jobs.",
     "Nothing in the job can fix this; the volunteer was shown a notice.",
     "Upgrade VirtualBox to a later release."},
    {END_HYPERVISOR_NOT_READY, "hypervisor-not-ready", T,
     "VirtualBox is installed but cannot run VMs now (host probe failed).",
     "Nothing in the job can fix this; the reason is the probe's text.",
     "Check that VirtualBox's kernel modules are loaded (vboxdrv) and `VBoxManage list "
     "hostinfo` works."},
    {END_JOB_FILE_UNUSABLE, "job-file-unusable", F,
     "vbox_job.xml could not be read or holds a value that cannot be used.",
     "Fix vbox_job.xml (its line above says what); run `guestkeeper --check-job` before "
     "shipping a job.",
     nullptr},
    {END_DURATION_EXCEEDED_AT_START, "duration-exceeded-at-start", X,
     "The checkpoint's elapsed time was already beyond job_duration: exit status 197, no finish.",
     "The start before this one ran the whole duration without finishing; look at how it ended.",
     nullptr},
    {END_START_CLIENT_STOPPED, "start-client-stopped", T,
     "The client asked to quit, or was lost, while the VM was being prepared.", kRestartsItself,
     nullptr},
    {END_START_VM_ALREADY_RUNNING, "start-vm-already-running", T,
     "A VM of the job's name was running and could not be powered off.", kRestartsItself,
     "Power off leftover TAVIX VMs in VirtualBox if this repeats."},
    {END_START_UPGRADE_NEEDED, "start-upgrade-needed", T,
     "The VM could not be created as the job asks on this host (invalid parameter).",
     "Check the job against such hosts with `guestkeeper --check-job --host-version "
     "--host-features`; a 64-bit guest needs hardware acceleration.",
     "Upgrade the TAVIX client and VirtualBox, and switch on VT-x/AMD-V in the firmware."},
    {END_START_TIMED_OUT, "start-timed-out", T,
     "The VM's start or a hypervisor command did not finish in time.", kRestartsItself, nullptr},
    {END_RESTORE_SERVICE_LOST, "restore-service-lost", F,
     "The hypervisor's service crashed while the snapshot was restored; the job is lost.",
     "Resend the job; frequent cases point at the host's VirtualBox.", nullptr},
    {END_START_SESSION_LOCKED, "start-session-locked", T,
     "The VM was locked by another VirtualBox program when it was started.", kRestartsItself,
     "Close VirtualBox's manager window or other tools that hold the TAVIX VM."},
    {END_REGISTER_ONLY, "register-only", F,
     "--register_only: the VM was registered and kept, as asked.",
     "Nothing to do: the run was asked to register the VM only.", nullptr},
    {END_START_FAILED, "start-failed", F,
     "Creating, registering, restoring or starting the VM failed with a hypervisor code.",
     "Look up the code and the attached hypervisor logs; a code shared by many hosts is a "
     "job or image problem.",
     nullptr},
    {END_HWACCEL_DISABLED, "hwaccel-disabled", F,
     "The processor has VT-x/AMD-V but it is switched off in the firmware.",
     "Nothing in the job can fix this except a guest that needs no acceleration.",
     "Switch on VT-x (Intel) or AMD-V (AMD) in the computer's BIOS/UEFI settings."},
    {END_HWACCEL_UNSUPPORTED, "hwaccel-unsupported", F,
     "The VM requires hardware acceleration that the processor lacks.",
     "Offer these hosts a VM that needs no acceleration (32-bit guest, one CPU), or exclude "
     "them.",
     nullptr},
    {END_HWACCEL_IN_USE, "hwaccel-in-use", T,
     "Another hypervisor holds VT-x/AMD-V in exclusive mode.",
     "Nothing in the job can fix this; the job is retried in a day.",
     "Stop the other hypervisor (KVM, VMware, Hyper-V) while TAVIX runs VM jobs."},
    {END_HOST_OUT_OF_MEMORY_AT_START, "host-out-of-memory-at-start", T,
     "The host could not give the VM its memory at start.",
     "If this is frequent, lower memory_size_mb.",
     "Free memory on the computer, or let TAVIX use more of it."},
    {END_ONLINE_TIMEOUT, "online-timeout", T,
     "The VM did not come online within 300 seconds of its start.",
     "Read the attached hypervisor logs; frequent cases point at a slow or broken image.", nullptr},
    {END_NOT_ONLINE, "not-online", F,
     "The VM was not online after its start for no reason the hypervisor's log names.",
     "Read the attached hypervisor logs.", nullptr},
    {END_HYPERVISOR_LOST, "hypervisor-lost", T,
     "VirtualBox stopped answering the state query while the job ran.", kRestartsItself, nullptr},
    {END_CLIENT_QUIT, "client-quit", T,
     "The client asked the job to quit, was lost, or guestkeeper got a terminating signal.",
     "Nothing to do: the client stopped the job and restarts it.", nullptr},
    {END_CLIENT_ABORT, "client-abort", F, "The client aborted the job (status 194).",
     "Nothing to do, unless many volunteers abort: then the job is too long or too heavy.",
     nullptr},
    {END_GUEST_COMPLETED, "guest-completed", F,
     "The guest wrote its completion file; the status is the guest's own.",
     "A status other than 0 is the guest's verdict: look at the guest's message and logs.",
     nullptr},
    {END_GUEST_TEMPORARY_EXIT, "guest-temporary-exit", T,
     "The guest asked for a temporary exit with its own delay and message.",
     "Nothing to do: the guest asked for it.", nullptr},
    {END_HOST_OUT_OF_MEMORY, "host-out-of-memory", T,
     "The host ran out of memory while the VM ran.", "If this is frequent, lower memory_size_mb.",
     "Free memory on the computer, or let TAVIX use more of it."},
    {END_PREMATURE_SHUTDOWN, "premature-shutdown", F,
     "The VM stopped by itself before the job was done (crash, or the guest powered off without "
     "its completion file).",
     "Read the attached hypervisor logs and the guest's lines; the status is the VM process's "
     "exit status, 194 when it had none.",
     nullptr},
    {END_VM_EXITED, "vm-exited", F,
     "The VM powered off and the job has neither a duration nor a completion file: counted as done "
     "(status 0).",
     "If the guest should have written a completion file, it did not.", nullptr},
    {END_GUEST_OUT_OF_MEMORY, "guest-out-of-memory", F,
     "The guest reported that it has not enough memory to finish (status 205).",
     "Raise memory_size_mb in vbox_job.xml.", nullptr},
    {END_PAUSE_FAILED, "pause-failed", T, "Pausing the VM failed with the session lock.",
     kRestartsItself, "Close other VirtualBox programs that hold the TAVIX VM."},
    {END_RESUME_FAILED, "resume-failed", T, "Resuming the VM failed with the session lock.",
     kRestartsItself, "Close other VirtualBox programs that hold the TAVIX VM."},
    {END_CHECKPOINT_FAILED, "checkpoint-failed", T,
     "Taking a periodic snapshot failed; the job restarts from the last checkpoint.",
     "Look up the code; frequent cases point at disk space on the hosts (snapshots hold the "
     "VM's memory).",
     "Make sure the disk that holds TAVIX's data has free space."},
    {END_DURATION_REACHED, "duration-reached", F,
     "The job ran its job_duration and finished with status 0.", "Nothing to do.", nullptr},
    {END_NO_PROGRESS, "no-progress", F,
     "The guest's progress did not change for progress_timeout seconds (status 206).",
     "The guest hangs: read the guest's lines; raise progress_timeout if it is only slow.",
     nullptr},
    {END_COMPLETION_FILE_UNREADABLE, "completion-file-unreadable", F,
     "The guest's completion file had no exit status on its first line, for a minute or when the "
     "VM stopped (status 207).",
     "Make the guest write its completion file whole (write a temporary file, then rename it).",
     nullptr},
    {END_VM_UNMANAGEABLE, "vm-unmanageable", T,
     "The VM was in a state guestkeeper cannot manage (for example saved by someone else).",
     kRestartsItself, "Do not save, pause or stop the TAVIX VM by hand."},
    {END_TEMPORARY_EXIT_UNRECORDED, "temporary-exit-unrecorded", X,
     "A temporary exit whose marker file could not be written: the process exited without it.",
     "Nothing in the job can fix this; the client restarts the job from its checkpoint.",
     "Make sure the TAVIX data directory is writable and has free space."},
};

// Catches an ending added to the enum without a row, or a row too many. It cannot see two rows
// swapped; the second assert in job_ending_info finds that when the ending is looked up.
static_assert(sizeof(kEndings) / sizeof(kEndings[0]) == JOB_ENDING_COUNT, "one entry per ending");

// These words are part of the line's format: closing_line writes them and parse_closing_line
// demands the same ones, so changing them makes lines already logged unreadable. The switch has no
// default so that compilers can warn about a kind without a case.
const char* kind_words(ENDING_KIND kind) {
  switch (kind) {
    case ENDING_FINISH:
      return "finish";
    case ENDING_TEMPORARY:
      return "temporary exit";
    case ENDING_EXIT:
      return "exit";
  }
  return "exit";
}

// Consumes word from the front of s, or leaves s as it was and returns false. substr shortens the
// count when s is shorter than word, so a truncated line compares unequal instead of reading past
// its end.
bool take(std::string_view& s, std::string_view word) {
  if (s.substr(0, word.size()) != word) return false;
  s.remove_prefix(word.size());
  return true;
}

bool take_int(std::string_view& s, int& out) {
  size_t used = 0;
  if (!leading_int(s, out, &used)) return false;
  s.remove_prefix(used);
  return true;
}

}  // namespace

const JOB_ENDING_INFO& job_ending_info(JOB_ENDING ending) {
  // The range is tested first, since the next line already indexes the table with ending. Callers
  // must pass a real ending, JOB_ENDING_COUNT excluded, because builds with NDEBUG have neither
  // check.
  assert(ending >= 0 && ending < JOB_ENDING_COUNT);
  assert(kEndings[ending].ending == ending);
  return kEndings[ending];
}

// A linear search that compares ids whole, so "start" does not match "start-failed". An unknown id
// gives null, which is how parse_closing_line rejects such a line. The pointer leads into the
// static table and must not be freed.
const JOB_ENDING_INFO* find_job_ending(std::string_view id) {
  for (const JOB_ENDING_INFO& e : kEndings) {
    if (id == e.id) return &e;
  }
  return nullptr;
}

JOB_END finish_ending(JOB_ENDING ending, int status) {
  // A wrong kind would lose data rather than fail later: closing_line would print the delay of a
  // temporary ending and drop the status given here.
  assert(job_ending_info(ending).kind == ENDING_FINISH);
  JOB_END end;
  end.ending = ending;
  end.status = status;
  return end;
}

// The reason is kept as given; closing_line applies log_safe only when it writes it. An empty
// reason is allowed and is written as "no reason".
JOB_END temporary_ending(JOB_ENDING ending, int delay, const std::string& reason) {
  assert(job_ending_info(ending).kind == ENDING_TEMPORARY);
  JOB_END end;
  end.ending = ending;
  end.delay = delay;
  end.reason = reason;
  return end;
}

JOB_END exit_ending(JOB_ENDING ending, int status) {
  assert(job_ending_info(ending).kind == ENDING_EXIT);
  JOB_END end;
  end.ending = ending;
  end.status = status;
  return end;
}

// Works on a copy, so it can wrap a builder's result directly. has_code is a flag of its own
// because 0 is a possible code: with_code(end, 0) still writes ", code 0".
JOB_END with_code(JOB_END end, int code) {
  end.has_code = true;
  end.code = code;
  return end;
}

// A start failure with status 1 and code 5 gives, after the fixed start, "start-failed; finish,
// status 1, code 5". A client quit with delay 60 and an empty reason gives "client-quit; temporary
// exit, delay 60, no reason".
std::string closing_line(const JOB_END& end) {
  const JOB_ENDING_INFO& info = job_ending_info(end.ending);
  std::string line(CLOSING_LINE_START);
  line += info.id;
  line += "; ";
  line += kind_words(info.kind);
  char number[64];
  if (info.kind == ENDING_TEMPORARY) {
    snprintf(number, sizeof number, ", delay %d", end.delay);
    line += number;
    if (end.has_code) {
      snprintf(number, sizeof number, ", code %d", end.code);
      line += number;
    }
    if (end.reason.empty()) {
      line += ", no reason";
    } else {
      // The reason is free text and comes last, so that the parser can take everything up to the
      // closing quote, commas and quotes included.
      line += ", reason \"" + log_safe(end.reason) + "\"";
    }
    return line;
  }
  snprintf(number, sizeof number, ", status %d", end.status);
  line += number;
  if (end.has_code) {
    snprintf(number, sizeof number, ", code %d", end.code);
    line += number;
  }
  return line;
}

// Walks the line from left to right, each step cutting off what it recognised, and gives up at the
// first mismatch. The reason comes back in its log_safe form; the original text is not restored.
bool parse_closing_line(std::string_view s, JOB_END& end) {
  if (!take(s, CLOSING_LINE_START)) return false;
  const size_t semicolon = s.find("; ");
  if (semicolon == std::string_view::npos) return false;
  const JOB_ENDING_INFO* info = find_job_ending(s.substr(0, semicolon));
  if (!info) return false;
  s.remove_prefix(semicolon + 2);
  // The kind words must be those of the id's own row: "client-quit; finish" is refused although
  // both halves exist.
  if (!take(s, kind_words(info->kind))) return false;
  // Built aside and copied to end only after the last check, so a refused line leaves the caller's
  // value unchanged.
  JOB_END out;
  out.ending = info->ending;
  if (info->kind == ENDING_TEMPORARY) {
    if (!take(s, ", delay ") || !take_int(s, out.delay)) return false;
  } else if (!take(s, ", status ") || !take_int(s, out.status)) {
    return false;
  }
  if (take(s, ", code ")) {
    if (!take_int(s, out.code)) return false;
    out.has_code = true;
  }
  if (info->kind == ENDING_TEMPORARY) {
    if (take(s, ", reason \"")) {
      // Only the last character counts as the closing quote, so quotes inside the reason survive.
      // A line that does not end in a quote is refused; the empty test comes first because back()
      // needs a character.
      if (s.empty() || s.back() != '"') return false;
      out.reason = std::string(s.substr(0, s.size() - 1));
      s = {};
    } else if (!take(s, ", no reason")) {
      return false;
    }
  }
  // Trailing text makes the line invalid: "status 0" followed by a space or line break is refused.
  if (!s.empty()) return false;
  end = out;
  return true;
}
