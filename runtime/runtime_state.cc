/*
 * Holds the one state object that the main thread, timer thread and signal handler share, and the
 * means to reset it and to log. The first call of the accessor allocates the object, and later
 * calls return the same one. The reset writes the fields in place, so references already taken
 * stay valid.
 */
#include "runtime/runtime_state.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

TAVIX_STATUS tavix_status;

const char* const kLockFile = "tavix_lockfile";
const char* const kMappedFile = "tavix_mmap_file";
const char* const kInitDataFile = "init_data.xml";

RUNTIME_STATE& runtime_state() {
  // Never destroyed: the timer thread may still be running while the
  // process exits, and must not find the state torn down under it.
  static RUNTIME_STATE* state = new RUNTIME_STATE;
  return *state;
}

void reset_runtime_state() {
  RUNTIME_STATE& rt = runtime_state();
  rt.options = RUNTIME_OPTIONS();
  rt.init_data.clear();
  rt.client_pid = 0;
  rt.fraction_done_start = 0;
  rt.fraction_done_end = 1;
  rt.standalone = false;
  // Only the pointer is dropped; the memory stays attached.
  rt.segment = nullptr;
  // Closing the descriptor also ends an fcntl lock held through it; -1 means no file is open.
  if (rt.slot_lock.fd >= 0) close(rt.slot_lock.fd);
  rt.slot_lock.fd = -1;
  rt.slot_lock.locked = false;
  rt.tick_count = 0;
  rt.running_ticks = 0;
  rt.heartbeat_deadline = 0;
  rt.prior_cpu_time = 0;
  rt.total_cpu_time = 0;
  rt.checkpoint_cpu_time = 0;
  rt.fraction_done = -1;
  rt.cpu_sample = 0;
  rt.alarm_running = false;
  {
    std::lock_guard<std::mutex> lock(rt.checkpoint_mutex);
    rt.checkpoint_countdown = 0;
    rt.checkpoint_ready = false;
  }
  rt.checkpoint_floor = 0;
  rt.critical_depth = 0;
  rt.deferred_suspend = false;
  rt.timer_paused = false;
  rt.finish_requested = false;
  // Clears the flag without stopping a thread, so the timer thread must have ended before a reset:
  // plain fields such as options are written here without a mutex.
  rt.timer_running = false;
  rt.lock_retry_wait = nullptr;
  rt.exit_pending = false;
  rt.pending_exit_status = 0;
  rt.want_network = 0;
  rt.network_available = 1;
  rt.bytes_sent = 0;
  rt.bytes_received = 0;
  rt.timer_hook = nullptr;
  rt.have_new_trickle_up = false;
  rt.have_new_upload_file = false;
  rt.have_trickle_down = true;
  rt.watch_trickle_down = false;
  {
    std::lock_guard<std::mutex> lock(rt.upload_mutex);
    rt.upload_results.clear();
  }
  {
    std::lock_guard<std::mutex> lock(rt.address_mutex);
    rt.web_graphics_url[0] = '\0';
    rt.remote_desktop_addr[0] = '\0';
  }
  rt.web_graphics_url_pending = false;
  rt.remote_desktop_addr_pending = false;
  tavix_status = TAVIX_STATUS();
}

void runtime_message(const char* format, ...) {
  char prefix[256];
  char text[2048];
  va_list ap;
  va_start(ap, format);
  // Text beyond 2047 characters is cut, a final newline included.
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  fprintf(stderr, "%s %s", message_prefix(prefix, sizeof(prefix)), text);
}
