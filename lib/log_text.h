// Making outside text safe to quote in a log line, and the one way a failed
// system call is described in a log line.
//
// stderr.txt is read by project teams and shown on terminals: a value from
// outside (job file, init data, guest-written files, a line of tool output)
// that holds a line end could forge a log line, and escape sequences would
// reach the reader's terminal.
#ifndef LIB_LOG_TEXT_H_
#define LIB_LOG_TEXT_H_

#include <string>
#include <string_view>

// The text with every control character (below 0x20, and 0x7f) written as
// "\xHH", line ends included; tab stays. Of valid UTF-8, the C1 controls
// (U+0080 to U+009F) and the direction overrides and isolates (U+202A to
// U+202E, U+2066 to U+2069) are written as "\uHHHH"; every byte that is not
// part of valid UTF-8 as "\xHH". Other characters are kept as they are.
std::string log_safe(std::string_view text);

// True when every byte of text is part of valid UTF-8 (as log_safe reads it).
bool is_valid_utf8(std::string_view text);

// For multi-line blocks copied into the log on purpose (hypervisor logs,
// tool output): like log_safe, but "\n" stays a line end.
std::string log_safe_block(std::string_view text);

// "CALL('PATH'): strerror(errno)", or "CALL: strerror(errno)" when path is
// empty. Reads errno as it is at the call; the path is made log-safe.
std::string sys_error_text(const char* call, std::string_view path = {});

// The same with an explicit error number.
std::string sys_error_text(const char* call, std::string_view path, int error_number);

#endif  // LIB_LOG_TEXT_H_
