// guestkeeper's own log line writer (driver, job and checkpoint readers,
// VM controller). One line on standard error:
//   "%Y-%m-%d %H:%M:%S (PID): MESSAGE\n"  (local real time)
// The line is formatted whole and written to descriptor 2 with one write
// (after flushing stderr), so lines written by other threads at the same
// time cannot land inside it.
#ifndef LIB_WRAPPER_LOG_H_
#define LIB_WRAPPER_LOG_H_

// Returns the length of the formatted message (without prefix and newline),
// or 0 when format is null (nothing written). Write errors are ignored.
// Text from outside must be passed as an argument of "%s".
int wrapper_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // LIB_WRAPPER_LOG_H_
