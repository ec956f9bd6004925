// The application runtime: the program's side of the conversation with the
// TAVIX client. It locks the slot directory, reads init_data.xml, attaches
// the client's shared segment, runs a timer thread that turns the client's
// messages into the flags of `tavix_status`, and ends the process through
// finish or temporary exit, leaving marker files for the client.
//
// All state is process-wide; the runtime is started once per process.
// Unless a comment says otherwise, the operations are for the main thread.
#ifndef RUNTIME_TAVIX_H_
#define RUNTIME_TAVIX_H_

#include <stdint.h>

#include <string>

#include "runtime/shared_word.h"

struct APP_INIT_DATA;

// Eight words, each used as a boolean, passed once to tavix_start_runtime
// (which keeps its own copy). guestkeeper passes 0,1,1,1,0,0,0,0.
struct RUNTIME_OPTIONS {
  int32_t normal_priority = 0;  // stored; no effect on this platform
  int32_t is_main_program = 0;  // take the slot lock, write tavix_finish_called
  int32_t watch_heartbeat = 0;  // check that the client is alive
  int32_t process_control = 0;  // read suspend/resume/quit/abort/... messages
  int32_t report_status = 0;    // the timer thread sends status reports itself
  int32_t act_directly = 0;     // the runtime suspends and exits by itself
  int32_t fork_worker = 0;      // work in a forked child, parent supervises
  int32_t child_processes = 0;  // stop/continue/terminate descendants too
};

// Written by the timer thread, read by the main thread directly, without a
// call or a lock. The driver also writes `reread_app_info` (back to 0).
struct TAVIX_STATUS {
  SHARED_WORD<int32_t> no_heartbeat;  // the client was found dead; never cleared
  SHARED_WORD<int32_t> suspended;     // <suspend/> .. <resume/>
  SHARED_WORD<int32_t> quit_request;  // <quit/>; never cleared
  SHARED_WORD<int32_t> reread_app_info;
  SHARED_WORD<int32_t> abort_request;  // <abort/>; never cleared
  SHARED_WORD<double> wss;             // working-set size, bytes
  SHARED_WORD<double> max_wss;
  SHARED_WORD<int32_t> network_suspended;  // set by every heartbeat message
};

extern TAVIX_STATUS tavix_status;

// ---- Start-up, init data, exit ----

// Diagnostics (if not set up yet, flags 0x227), slot lock, init data or
// standalone mode, segment, timer thread, 0.1 s interval timer. Returns 0,
// the diagnostics error, the pthread_create error, or -1 when the SIGALRM
// handler or the interval timer could not be installed. A slot lock held by
// another process ends this process (temporary exit, status 0).
int tavix_start_runtime(const RUNTIME_OPTIONS& options);

// (Re)reads init_data.xml from the current directory. 0, E_FOPEN when the
// file is missing or cannot be opened, or the parser's error.
int tavix_load_init_data();

// Deep copy of the runtime's init data into `out`; always 0.
int tavix_copy_init_data(APP_INIT_DATA& out);

bool tavix_standalone_mode();

// "%H:%M:%S (PID):" in local time, cut to size-1 characters; returns buf.
const char* message_prefix(char* buf, int size);

// Releases the slot lock, terminates descendants (child_processes), ends
// diagnostics, flushes and exits with `status`.
[[noreturn]] void runtime_exit(int status);

// User + system CPU seconds of this process: the last sample the SIGALRM
// handler took when the options run the alarm, else taken at the call.
// Any thread.
double process_cpu_seconds();

// Seconds between checkpoints: the init data's checkpoint_period, at least
// the floor, 300 when that gives 0.
int checkpoint_interval();

// ---- Status reports, checkpoints, critical sections ----

// 0 when the report was placed in the status slot (or in standalone mode),
// E_WRITE when the client has not read the previous one yet.
int tavix_report_progress(double cpu, double checkpoint_cpu, double fraction);
int tavix_report_progress_ex(double cpu, double checkpoint_cpu, double fraction, int other_pid,
                             double bytes_sent, double bytes_received);

// True while a checkpoint is due; every true answer enters a critical section.
bool tavix_checkpoint_due();
// Records the checkpoint's CPU time, restarts the countdown, leaves one level.
int tavix_checkpoint_done();
void tavix_enter_critical();
// With act_directly, leaving the last level carries out a pending exit
// (lost client or quit: 0, abort: 194) or a deferred suspend.
void tavix_leave_critical();

int tavix_copy_status(TAVIX_STATUS& out);
void tavix_request_network();
int tavix_check_network();  // 0 once the client says the network is there, else 1
void tavix_release_network();
void tavix_set_network_bytes(double sent, double received);
int tavix_set_fraction_done(double fraction);
double tavix_fraction_done();
// Called by the timer thread once a second (on the timer thread).
void tavix_set_timer_hook(void (*hook)());
// Ends the process with `status` from the timer thread (a timer hook): the
// main thread leaves at its next alarm, outside a critical section, without
// a marker file. For a main thread that cannot get to its own exit in time.
void tavix_request_exit(int status);
double tavix_run_seconds();
int tavix_total_cpu_time(double& out);
int tavix_set_checkpoint_floor(int seconds);

// ---- Trickles, uploads, finish, temporary exit ----

// Writes trickle_up.xml and announces it. E_FOPEN, E_WRITE or 0.
int tavix_send_trickle_up(const char* variety, const char* text);
// Asks the client to upload `name` now (file tavix_ufr_<name>). E_FOPEN or 0.
int tavix_upload_file(const std::string& name);
// The first status the client reported for `name`, or E_NOT_FOUND.
int tavix_upload_result(const std::string& name);
// Name of a trickle-down file in the slot directory, if the client sent one.
bool tavix_next_trickle_down(char* buf, int size);
// Writes tavix_temporary_exit and exits with status 0; returns E_FOPEN only
// when the file cannot be created. `reason` may be null.
int tavix_temporary_exit(int delay, const char* reason, bool is_notice);
// Writes tavix_finish_called (is_main_program) and exits with `status`.
// `message` may be null.
[[noreturn]] void tavix_finish_with_message(int status, const char* message, bool is_notice);
[[noreturn]] void tavix_finish(int status);

// ---- Graphics status and addresses ----

// Rewrites graphics_status.xml; E_FOPEN when it cannot be created, else 0.
int tavix_update_graphics_status(double cpu_time, double elapsed_time, double fraction_done);
// Reads graphics_status.xml back. E_FOPEN, E_XML_SYNTAX or 0.
int tavix_read_graphics_status(double& updated_time, double& cpu_time, double& elapsed_time,
                               double& fraction_done, TAVIX_STATUS& status);
// Hand an address to the timer thread, which delivers it to the client
// (ignored in standalone mode). Cut to 255 characters.
void tavix_set_web_graphics_url(const char* url);
void tavix_set_remote_desktop_addr(const char* addr);
// "tavix_<name>_<slot>". REQUIRES: out holds GRAPHICS_SEGMENT_NAME_BYTES.
constexpr int GRAPHICS_SEGMENT_NAME_BYTES = 256;
void graphics_segment_name(const char* name, char* out);
// Mapped-file segments named as above; null on failure.
char* attach_graphics_segment(const char* name);
char* make_graphics_segment(const char* name, int size);

// ---- Diagnostics ----

constexpr int DIAG_ARCHIVE_STDERR = 0x8;
constexpr int DIAG_ARCHIVE_STDOUT = 0x10;
constexpr int DIAG_APPEND_STDERR = 0x20;
constexpr int DIAG_APPEND_STDOUT = 0x40;
constexpr int DIAG_OVERWRITE_STDERR = 0x80;
constexpr int DIAG_OVERWRITE_STDOUT = 0x100;
constexpr int DIAG_TRACE_STDERR = 0x200;
constexpr int DIAG_TRACE_STDOUT = 0x400;
constexpr int DIAG_APPLICATION = 0x1000;
constexpr int DIAG_PER_USER_LOGS = 0x2000;

// Redirects stdout/stderr to stdout.txt/stderr.txt as the flags say and
// installs the fatal-signal handler. 0, E_INVALID_PARAMETER (already set up,
// or conflicting append and overwrite bits), E_FOPEN or E_SIGNAL_OP.
int tavix_setup_diagnostics(int flags);
// The same with the files stdoutgfx.txt and stderrgfx.txt.
int tavix_setup_graphics_diagnostics(int flags);
int tavix_end_diagnostics();
// Fatal-signal handler: signal line, stack trace, exit with the current
// exit code (193 unless runtime_exit is under way). SIGHUP and SIGPIPE only
// write their line. Async-signal-safe.
extern "C" void tavix_catch_signal(int signal);

#endif  // RUNTIME_TAVIX_H_
