// Diagnostics beyond the tavix_ entry points of runtime/tavix.h: the trace
// line writer, log cycling, and the settings read at set-up. None of these
// is used by guestkeeper itself.
#ifndef RUNTIME_DIAGNOSTICS_H_
#define RUNTIME_DIAGNOSTICS_H_

// Whether tavix_setup_diagnostics has run (and tavix_end_diagnostics not).
bool diagnostics_set_up();

// The status the fatal-signal handler exits with (193 until runtime_exit
// sets the status it is exiting with). Async-signal-safe to read.
void set_signal_exit_code(int code);
int signal_exit_code();

// Ends the process at once with `status`, as _exit does: no handlers, no
// stream flushing. Async-signal-safe, also while another thread holds a
// stream's lock.
[[noreturn]] void exit_process_now(int status);

// "[asctime] TRACE: message" on standard error (DIAG_TRACE_STDERR) and/or
// standard output (DIAG_TRACE_STDOUT); nothing without those bits.
void diag_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// With the append bits: a redirected stream past its size limit is copied
// to its .old file and started afresh. 0 or E_FOPEN.
int cycle_logs();

// Size limits of stdout.txt and stderr.txt in bytes; 0 keeps a limit.
void diagnostics_set_max_sizes(double stdout_bytes, double stderr_bytes);
// Only while no symbol store is known.
void diagnostics_set_symstore(const char* location);

int diagnostics_flags(int mask);       // the flag word & mask
const char* diagnostics_client_dir();  // <tavix_dir> of init_data.xml
const char* diagnostics_symstore();    // <symstore>
bool diagnostics_proxy_enabled();      // <use_http_proxy/>
const char* diagnostics_proxy();       // "server:port"

#endif  // RUNTIME_DIAGNOSTICS_H_
