// The runtime's process-wide state and the pieces its files share. Not for
// use outside runtime/ (tests excepted: they drive ticks directly).
//
// Threads: the main thread writes everything before the timer thread
// starts. Afterwards every field that both threads touch is a SHARED_WORD
// (relaxed atomic) or guarded by the mutex named beside it; the rest belong
// to the thread named in the comment.
#ifndef RUNTIME_RUNTIME_STATE_H_
#define RUNTIME_RUNTIME_STATE_H_

#include <pthread.h>
#include <signal.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "formats/app_init_data.h"
#include "lib/file_locker.h"
#include "runtime/client_segment.h"
#include "runtime/shared_word.h"
#include "runtime/tavix.h"

constexpr int TICKS_PER_SECOND = 10;
constexpr int HEARTBEAT_TICKS = 300;     // 30 seconds without a heartbeat
constexpr int CLIENT_PROBE_TICKS = 100;  // probe client_pid every 10 seconds
constexpr int LOCK_RETRY_SECONDS = 35;
constexpr int ADDRESS_BYTES = 256;
extern const char* const kLockFile;      // "tavix_lockfile"
extern const char* const kMappedFile;    // "tavix_mmap_file"
extern const char* const kInitDataFile;  // "init_data.xml"

struct UPLOAD_RESULT {
  std::string name;
  int status;
};

struct RUNTIME_STATE {
  RUNTIME_OPTIONS options;  // fixed once the timer thread runs
  APP_INIT_DATA init_data;  // main thread only
  // What the timer thread needs of the init data, refreshed at every load.
  SHARED_WORD<int32_t> client_pid;
  SHARED_WORD<double> fraction_done_start;
  SHARED_WORD<double> fraction_done_end{1};

  SHARED_WORD<bool> standalone;
  CLIENT_SEGMENT* segment = nullptr;  // fixed once the timer thread runs
  FILE_LOCKER slot_lock;              // main thread

  SHARED_WORD<int32_t> tick_count;
  SHARED_WORD<int32_t> running_ticks;
  SHARED_WORD<int32_t> heartbeat_deadline;

  SHARED_WORD<double> prior_cpu_time;
  SHARED_WORD<double> total_cpu_time;
  SHARED_WORD<double> checkpoint_cpu_time;
  SHARED_WORD<double> fraction_done{-1};
  SHARED_WORD<double> cpu_sample;  // user + system seconds, last SIGALRM
  // The SIGALRM handler and its interval timer are installed: only for
  // options that use them (act_directly, report_status). Set once at start.
  SHARED_WORD<bool> alarm_running;

  // The timer thread counts down while the main thread restarts and
  // raises the countdown: both read-modify-write, so both hold the mutex.
  std::mutex checkpoint_mutex;
  int32_t checkpoint_countdown = 0;  // guarded by checkpoint_mutex
  bool checkpoint_ready = false;     // guarded by checkpoint_mutex
  SHARED_WORD<int32_t> checkpoint_floor;

  // Written only by the main thread, and only under control_mutex, so the
  // timer thread's decisions "outside a critical section" (taken under the
  // same mutex) hold until it lets go. The alarm handler reads it without
  // the mutex: it runs on the main thread, which is then not writing it.
  SHARED_WORD<int32_t> critical_depth;
  SHARED_WORD<bool> deferred_suspend;
  // The finish handshake: the main thread sets finish_requested, the timer
  // thread answers by setting timer_paused after its last report.
  SHARED_WORD<bool> timer_paused;
  SHARED_WORD<bool> finish_requested;
  SHARED_WORD<bool> timer_running;  // the timer thread exists and has not ended
  // Hands pending_exit_status over to the alarm handler: ordered
  // (sequentially consistent) so that the status is seen with the flag.
  std::atomic<bool> exit_pending{false};
  SHARED_WORD<int32_t> pending_exit_status;

  SHARED_WORD<int32_t> want_network;
  SHARED_WORD<int32_t> network_available{1};
  SHARED_WORD<double> bytes_sent;
  SHARED_WORD<double> bytes_received;
  std::atomic<void (*)()> timer_hook{nullptr};

  // Serialises control messages with the end of a critical section.
  std::mutex control_mutex;

  SHARED_WORD<bool> have_new_trickle_up;
  SHARED_WORD<bool> have_new_upload_file;
  SHARED_WORD<bool> have_trickle_down{true};
  SHARED_WORD<bool> watch_trickle_down;
  std::mutex upload_mutex;  // guards upload_results
  std::vector<UPLOAD_RESULT> upload_results;

  std::mutex address_mutex;  // guards the two texts below
  char web_graphics_url[ADDRESS_BYTES] = {0};
  char remote_desktop_addr[ADDRESS_BYTES] = {0};
  SHARED_WORD<bool> web_graphics_url_pending;
  SHARED_WORD<bool> remote_desktop_addr_pending;

  pthread_t main_thread{};

  // Replaces the 35-second wait between the two lock attempts when set:
  // tests order the attempts of several processes with it.
  void (*lock_retry_wait)() = nullptr;
};

RUNTIME_STATE& runtime_state();

// A runtime mutex taken by the main thread, with SIGALRM held off while it
// is held: the alarm handler may keep the main thread (a suspended worker)
// for as long as the client wants, and must never do so while the main
// thread owns a mutex the timer thread needs to take the resume. Without
// the alarm there is nothing to hold off (and no two system calls to pay
// each time).
class MAIN_THREAD_LOCK {
 public:
  explicit MAIN_THREAD_LOCK(std::mutex& m) : mutex_(m), masked_(runtime_state().alarm_running) {
    if (masked_) {
      sigset_t alarm;
      sigemptyset(&alarm);
      sigaddset(&alarm, SIGALRM);
      pthread_sigmask(SIG_BLOCK, &alarm, &saved_);
    }
    mutex_.lock();
  }
  ~MAIN_THREAD_LOCK() {
    mutex_.unlock();
    if (masked_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  MAIN_THREAD_LOCK(const MAIN_THREAD_LOCK&) = delete;
  MAIN_THREAD_LOCK& operator=(const MAIN_THREAD_LOCK&) = delete;

 private:
  std::mutex& mutex_;
  const bool masked_;
  sigset_t saved_;
};

// Back to the state of a process that never started the runtime (lock
// released without deleting the file, segment forgotten, status cleared).
// For tests that drive the runtime in-process.
void reset_runtime_state();

// Steps of tavix_start_runtime before the timer thread: options, diagnostics,
// status, slot lock, init data, segment, counters. 0 or the diagnostics
// error; a lock held by another process ends the process.
int runtime_setup(const RUNTIME_OPTIONS& options);

// Attaches the segment named by the init data (shm_key, else the mapped
// file); 0 or the attach error. A mapped file shorter than the segment is
// refused with E_SHMGET.
int attach_client_segment();

// One pass of the timer thread. False when the thread must end (an exit was
// handed to the main thread).
bool timer_tick();
// The timer thread's report (status_report slot); dropped when the slot is full.
void send_timer_status_report();
// Writes the once-a-second notices of new trickles and upload requests.
void send_trickle_notices();
// Places pending graphics addresses into the graphics_info slot.
void send_graphics_addresses();
// Reads every tavix_ufs_ file of the slot directory into upload_results.
void handle_upload_file_status();
// Heartbeat and control messages (timer thread). handle_control_message
// returns false when the thread must end.
void handle_heartbeat_message(const char* message);
bool handle_control_message(const char* message);
bool client_dead();

// When the timer thread's tick after the one due at `due` is due, given the
// time `now` (both on monotonic_seconds). Ticks keep to a fixed cadence, so
// a thread woken late now and then does not fall behind the clock (the
// client's 30 seconds stay 30 seconds on a busy host); a thread stalled for
// longer than a second starts afresh from now instead of running the
// missed ticks in a burst.
double next_tick_due(double due, double now);

// Timer thread plus SIGALRM handler and the 0.1-second interval timer.
// The alarm is started only when the options use it (uses_alarm): with
// neither act_directly nor report_status its handler would only sample the
// CPU time nobody reads, waking the main thread ten times a second.
int start_timer_thread();
bool uses_alarm(const RUNTIME_OPTIONS& options);
int start_interval_timer();
void on_alarm_signal(int);

void suspend_activities(bool wait);

// The timer thread's exit request (timer thread only). It does here what
// the alarm handler may not do (terminate descendants, flush standard
// output if no other thread holds it); the SIGALRM handler on the main
// thread then ends the process, outside a critical section.
void request_exit(int status);

// runtime_exit for the SIGALRM handler, which may have interrupted the main
// thread anywhere (inside malloc or stdio, say): async-signal-safe calls
// only. Deletes the lock file while still holding the lock, then ends the
// process without exit handlers, static destructors or stdio flushing.
[[noreturn]] void runtime_exit_from_signal(int status);

// Writes a marker file for the client (tavix_finish_called,
// tavix_temporary_exit) after flushing the logs, so that a client which
// sees the marker finds the log complete. Replaced whole: a reader never
// sees half a marker. 0 or the replace error, logged with its reason.
int write_marker_file(const char* name, const std::string& bytes);

// Writes prefix, a blank and the formatted text to standard error.
void runtime_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // RUNTIME_RUNTIME_STATE_H_
