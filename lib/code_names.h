// Names for the result codes that log lines show as numbers. A hypervisor
// status read from VBoxManage output is held in the same signed int as the
// program's own E_* codes (0x80BB0004 is -2135228412), so a reader of
// stderr.txt cannot tell from the number alone what failed. This is the one
// table of those names: the driver's log, the job-file checker and the
// stand-ins all read it.
#ifndef LIB_CODE_NAMES_H_
#define LIB_CODE_NAMES_H_

#include <string>

// "VBOX_E_FILE_ERROR" for 0x80BB0004, "E_FOPEN" for -108; nullptr for a
// code the table does not hold (0 included).
const char* code_name(int code);

// The code of a name from the table (hypervisor names also in their
// Windows spelling, "E_FAIL" for NS_ERROR_FAILURE); false when unknown.
bool code_from_name(const std::string& name, int* code);

// True for a hypervisor status (0x8xxxxxxx): the program's own codes are
// small numbers, far from that range.
bool is_hypervisor_code(int code);

// The line that names a logged code, without a line end:
//   "Code -2135228412 is VBOX_E_FILE_ERROR (0x80BB0004)."
//   "Code -108 is E_FOPEN (fopen() failed)."
//   "Code -2135228350 is 0x80BB0042, a hypervisor status without a name here."
// Empty for 0 and for codes that carry nothing beyond their number.
std::string code_name_line(int code);

// Logs code_name_line(code) as a wrapper log line of its own, if any; for
// the line right after one that shows the code as a number.
void log_code_name(int code);

#endif  // LIB_CODE_NAMES_H_
