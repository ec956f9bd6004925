// Start-up and the common exit path of the runtime.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/log_text.h"
#include "lib/proc_util.h"
#include "lib/str_util.h"
#include "runtime/diagnostics.h"
#include "runtime/runtime_state.h"

namespace {

constexpr int kDefaultDiagnosticsFlags = 0x227;
const char* const kLockWaitReason =
    "Waiting to acquire slot directory lock.  Another instance may be running.";

// The call a refused or failed lock attempt stopped at, for its log line.
const char* lock_call(int rc) { return rc == E_FCNTL ? "fcntl(F_SETLK)" : "open"; }

// One attempt on the slot's lock file; a refused attempt keeps nothing. A
// descriptor kept for the retry would still name the file of the instance
// that held the lock; if that instance ends meanwhile (deleting its file),
// the retry would lock the deleted file while a third instance locks a
// fresh one of the same name: two holders of one slot.
int try_slot_lock() {
  RUNTIME_STATE& rt = runtime_state();
  int rc = rt.slot_lock.lock(kLockFile);
  if (!rc) return 0;
  const int error_number = errno;
  if (rt.slot_lock.fd >= 0) close(rt.slot_lock.fd);
  rt.slot_lock.fd = -1;
  rt.slot_lock.locked = false;
  errno = error_number;
  return rc;
}

void lock_slot_directory() {
  RUNTIME_STATE& rt = runtime_state();
  int rc = try_slot_lock();
  if (!rc) return;
  std::string reason = sys_error_text(lock_call(rc), kLockFile);
  runtime_message("Can't acquire lockfile (%d) - waiting %ds\n", rc, LOCK_RETRY_SECONDS);
  runtime_message("%s\n", reason.c_str());
  if (rt.lock_retry_wait) {
    rt.lock_retry_wait();
  } else {
    sleep_seconds(LOCK_RETRY_SECONDS);
  }
  rc = try_slot_lock();
  if (!rc) return;
  reason = sys_error_text(lock_call(rc), kLockFile);
  runtime_message("Can't acquire lockfile (%d) - exiting\n", rc);
  runtime_message("%s\n", reason.c_str());
  tavix_temporary_exit(600, kLockWaitReason, false);
  // The marker could not be written. Running on beside the instance that
  // holds the slot would have two jobs writing the same files: leave anyway.
  runtime_exit(0);
}

// Deletes the lock file while the lock is still held, then closes it: the
// other order leaves a moment in which another instance can open the old
// file, lock it once it is closed, and hold a lock on a deleted file beside
// a third instance that creates a fresh one. Async-signal-safe.
void release_slot_lock() {
  RUNTIME_STATE& rt = runtime_state();
  if (!rt.options.is_main_program || !rt.slot_lock.locked) return;
  unlink(kLockFile);
  close(rt.slot_lock.fd);
  rt.slot_lock.fd = -1;
  rt.slot_lock.locked = false;
}

// What the parent reports for its worker: the exit status, or, for a worker
// killed by a signal, 128 plus the signal number (a failure either way).
int worker_exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

// A System V segment smaller than the layout would be read past its end.
int shmem_bytes(int key, size_t& bytes) {
  int id = shmget(key, 0, 0);
  struct shmid_ds ds;
  if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return E_SHMGET;
  bytes = ds.shm_segsz;
  return 0;
}

// The forked-worker parent: supervises the child until it ends or the
// client says otherwise. Never returns.
[[noreturn]] void supervise_worker(pid_t child) {
  RUNTIME_STATE& rt = runtime_state();
  char message[SLOT_BYTES];
  for (;;) {
    sleep_seconds(1.0 / TICKS_PER_SECOND);
    rt.tick_count = rt.tick_count + 1;
    if (rt.segment) {
      if (rt.options.watch_heartbeat && slot_receive(rt.segment->heartbeat, message)) {
        handle_heartbeat_message(message);
      }
      if (slot_receive(rt.segment->control, message)) {
        if (strstr(message, "<suspend/>")) kill(child, SIGSTOP);
        if (strstr(message, "<resume/>")) kill(child, SIGCONT);
        if (strstr(message, "<quit/>")) break;
        if (strstr(message, "<abort/>")) {
          kill(child, SIGKILL);
          runtime_exit(194);
        }
      }
      if (rt.options.watch_heartbeat && client_dead()) break;
    }
    if (rt.tick_count % TICKS_PER_SECOND == 0) {
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) tavix_finish(worker_exit_status(status));
    }
  }
  kill(child, SIGKILL);
  runtime_exit(0);
}

int start_forked_worker(const RUNTIME_OPTIONS& options) {
  pid_t pid = fork();
  if (pid < 0) return E_FORK;
  if (pid == 0) {
    RUNTIME_OPTIONS worker = options;
    worker.is_main_program = 0;
    worker.watch_heartbeat = 0;
    worker.process_control = 0;
    worker.fork_worker = 0;
    worker.child_processes = 0;
    return tavix_start_runtime(worker);
  }
  RUNTIME_OPTIONS parent = options;
  parent.report_status = 0;
  int rc = runtime_setup(parent);
  if (rc) {
    kill(pid, SIGKILL);
    return rc;
  }
  supervise_worker(pid);
}

void refresh_timer_copies() {
  RUNTIME_STATE& rt = runtime_state();
  rt.client_pid = rt.init_data.client_pid;
  rt.fraction_done_start = rt.init_data.fraction_done_start;
  rt.fraction_done_end = rt.init_data.fraction_done_end;
}

}  // namespace

int tavix_start_runtime(const RUNTIME_OPTIONS& options) {
  if (options.fork_worker) return start_forked_worker(options);
  int rc = runtime_setup(options);
  if (!rc) rc = start_timer_thread();
  if (!rc && uses_alarm(runtime_state().options)) rc = start_interval_timer();
  return rc;
}

int runtime_setup(const RUNTIME_OPTIONS& options) {
  RUNTIME_STATE& rt = runtime_state();
  rt.options = options;
  if (!diagnostics_set_up()) {
    int rc = tavix_setup_diagnostics(kDefaultDiagnosticsFlags);
    if (rc) return rc;
  }
  tavix_status.no_heartbeat = 0;
  tavix_status.suspended = 0;
  tavix_status.quit_request = 0;
  tavix_status.abort_request = 0;

  if (rt.options.is_main_program) lock_slot_directory();

  if (tavix_load_init_data() != 0) {
    rt.standalone = true;
  } else if (rt.standalone) {
    runtime_message("Standalone mode, so not using shared memory.\n");
  } else if (attach_client_segment() != 0) {
    rt.segment = nullptr;
    runtime_message("Can't set up shared mem: %d. Will run in standalone mode.\n", -1);
    rt.standalone = true;
  }

  rt.prior_cpu_time = rt.init_data.wu_cpu_time;
  rt.fraction_done = -1;
  {
    std::lock_guard<std::mutex> lock(rt.checkpoint_mutex);
    rt.checkpoint_countdown = checkpoint_interval();
  }
  rt.total_cpu_time = rt.init_data.wu_cpu_time;
  rt.checkpoint_cpu_time = rt.init_data.wu_cpu_time;
  if (rt.standalone) rt.options.watch_heartbeat = 0;
  rt.heartbeat_deadline = rt.tick_count + HEARTBEAT_TICKS;
  return 0;
}

int attach_client_segment() {
  RUNTIME_STATE& rt = runtime_state();
  char* base = nullptr;
  size_t bytes = 0;
  int rc;
  if (rt.init_data.shm_key != -1) {
    rc = attach_shmem(rt.init_data.shm_key, base);
    if (!rc) rc = shmem_bytes(rt.init_data.shm_key, bytes);
    if (!rc && bytes < sizeof(CLIENT_SEGMENT)) {
      release_shmem(base);
      rc = E_SHMGET;
    }
  } else {
    rc = attach_mapped_file(kMappedFile, base, &bytes);
    if (!rc && bytes < sizeof(CLIENT_SEGMENT)) {
      release_mapping(base, bytes);
      rc = E_SHMGET;
    }
  }
  if (rc) return rc;
  rt.segment = reinterpret_cast<CLIENT_SEGMENT*>(base);
  return 0;
}

int tavix_load_init_data() {
  RUNTIME_STATE& rt = runtime_state();
  rt.init_data.clear();
  rt.init_data.checkpoint_period = 300.0;
  const bool present = path_exists(kInitDataFile);
  int rc = parse_init_data_file(kInitDataFile, rt.init_data);
  if (rc == E_FOPEN) {
    const std::string reason = sys_error_text("open", kInitDataFile);
    runtime_message("Can't open init data file - running in standalone mode\n");
    if (present) runtime_message("%s\n", reason.c_str());
    refresh_timer_copies();
    return E_FOPEN;
  }
  if (rc) runtime_message("Can't parse init data file - running in standalone mode\n");
  refresh_timer_copies();
  return rc;
}

int tavix_copy_init_data(APP_INIT_DATA& out) {
  out = runtime_state().init_data;
  return 0;
}

bool tavix_standalone_mode() { return runtime_state().standalone; }

const char* message_prefix(char* buf, int size) {
  if (!buf || size <= 0) return buf;
  const size_t n = static_cast<size_t>(size);
  time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) {
    bounded_copy(buf, "time() failed", n);
    return buf;
  }
  struct tm local;
  if (!localtime_r(&now, &local)) {
    bounded_copy(buf, "localtime() failed", n);
    return buf;
  }
  char clock_text[64];
  if (strftime(clock_text, sizeof(clock_text), "%H:%M:%S", &local) == 0) {
    bounded_copy(buf, "strftime() failed", n);
    return buf;
  }
  if (snprintf(buf, n, "%s (%d):", clock_text, static_cast<int>(getpid())) < 0) {
    bounded_copy(buf, "sprintf() failed", n);
  }
  return buf;
}

void runtime_exit(int status) {
  RUNTIME_STATE& rt = runtime_state();
  release_slot_lock();
  if (rt.options.child_processes) terminate_descendants(0);
  tavix_end_diagnostics();
  fflush(nullptr);
  set_signal_exit_code(status);
  exit(status);
}

void runtime_exit_from_signal(int status) {
  release_slot_lock();
  set_signal_exit_code(status);
  exit_process_now(status);
}

double process_cpu_seconds() {
  RUNTIME_STATE& rt = runtime_state();
  if (rt.alarm_running) return rt.cpu_sample;
  // No alarm samples it: taken now, when it is asked for.
  double seconds = 0;
  return own_cpu_seconds(seconds) == 0 ? seconds : rt.cpu_sample.load();
}

int checkpoint_interval() {
  RUNTIME_STATE& rt = runtime_state();
  // The period comes from the client's file: keep the conversion defined.
  double period = rt.init_data.checkpoint_period;
  int seconds = 0;
  if (period >= INT_MAX) {
    seconds = INT_MAX;
  } else if (period > INT_MIN) {
    seconds = static_cast<int>(period);
  }
  if (rt.checkpoint_floor > seconds) seconds = rt.checkpoint_floor;
  if (seconds == 0) seconds = 300;
  return seconds;
}
