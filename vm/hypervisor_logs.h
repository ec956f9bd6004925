// Reading the hypervisor's logs (service log, the VM's execution and
// start-up logs) and guestkeeper's own command trace, for the error report
// and the log classifiers. The controller's readers, report_hypervisor_logs
// and report_guest_log are in hypervisor_logs.cc; the classifiers in
// log_classifiers.cc.
#ifndef VM_HYPERVISOR_LOGS_H_
#define VM_HYPERVISOR_LOGS_H_

#include <string>

// One log into out. A missing file leaves out unchanged and gives
// missing_result; otherwise out is replaced (empty after a read error) and
// the result is 0. With tail only the last max_bytes are read, and a text
// of at least max_bytes - 115 bytes starts after its first line feed, so it
// begins on a line boundary; without tail the whole file is read.
int read_log_file(const std::string& path, std::string& out, bool tail, unsigned max_bytes,
                  int missing_result);

// The tails of one log that a state poll needs, from a single read of the
// file: `tail` of at most tail_bytes and `wide` of at most wide_bytes
// (tail_bytes <= wide_bytes), each exactly as read_log_file with tail gives
// it, missing file included.
int read_log_tails(const std::string& path, std::string& tail, unsigned tail_bytes,
                   std::string& wide, unsigned wide_bytes, int missing_result);

// How much of the VM log is searched for new guest lines.
constexpr unsigned GUEST_LOG_BYTES = 16384;

// Doubles every "%" of text in place, for text that must be used as a
// printf format.
void escape_percent_signs(std::string& text);

// How the lines of a log copied into stderr.txt begin: the hypervisor's
// elapsed-time stamp ("00:00:14.521032 "), the start-up log's
// "thread.time: " stamp ("a78.780: "), or none (guestkeeper's own trace).
enum class LOG_STAMP { ELAPSED, STARTUP, NONE };

// The log made safe to copy into stderr.txt: control bytes escaped as
// log_safe_block does, and every line that does not begin with the log's
// stamp prefixed with "  > ", marking it as text continued from the line
// before. Guest text with line ends, or tool output, then cannot start a
// line that reads as one of guestkeeper's own.
std::string quoted_log_section(const std::string& text, LOG_STAMP stamp);

// The VM process's id from the hypervisor's own header line of VBox.log
// ("00:00:00.036139 Process ID: 8216", the whole line), never from a line
// the guest wrote: the search stops at the first "Guest Log:" line. False
// when there is no such line before it.
bool hypervisor_process_id(const std::string& log, int& pid);

#endif  // VM_HYPERVISOR_LOGS_H_
