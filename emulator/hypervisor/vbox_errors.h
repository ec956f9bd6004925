// What a VBoxManage call answers: its standard output and error texts, its
// exit status, and the COM errors the service log records. The error forms
// are those of the real tool ("VBoxManage: error: ..." with a Details line
// carrying the status code marker).
#ifndef EMULATOR_HYPERVISOR_VBOX_ERRORS_H_
#define EMULATOR_HYPERVISOR_VBOX_ERRORS_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace emu {

constexpr uint32_t kObjectNotFound = 0x80bb0001;
constexpr uint32_t kInvalidVmState = 0x80bb0002;
constexpr uint32_t kFileError = 0x80bb0004;
constexpr uint32_t kInvalidObjectState = 0x80bb0007;
constexpr uint32_t kObjectInUse = 0x80bb000c;
constexpr uint32_t kFailure = 0x80004005;
constexpr uint32_t kInvalidArg = 0x80070057;
constexpr uint32_t kServerExecFailure = 0x80080005;
constexpr uint32_t kRpcServerUnavailable = 0x800706ba;

struct ComError {
  uint32_t code;
  std::string component, text;
};

struct Reply {
  std::string out, err;
  int status = 0;
  std::vector<ComError> com_errors;

  // A COM failure: message, Details line (", callee nsISupports" when
  // `callee` is set) and, when `context` is not empty, the Context line
  // ("<context>" at line <line> of file <file>). Sets status 1.
  void error(const std::string& message, uint32_t code, const std::string& component,
             const std::string& interface, bool callee = true, const std::string& context = "",
             int line = 0, const std::string& file = "");
  // A COM failure that carries no error information: the "Code NAME
  // (0x........) - DESCRIPTION (extended info not available)" line and the
  // Context line. Sets status 1.
  void error_without_info(uint32_t code, const std::string& description, const std::string& context,
                          int line, const std::string& file);
  // A plain "VBoxManage: error: " line without a status code.
  void plain_error(const std::string& message, int status = 1);
  // A syntax error (exit status 2).
  void syntax_error(const std::string& message);
  // The progress line of a finished operation on standard error.
  void progress();
  // "Could not find a registered machine named '...'" for `command`.
  void machine_not_found(const std::string& name, const std::string& command);
  // Writes what is pending to the process's standard output, flushed, and
  // then to standard error, and clears both: a caller that joins the two
  // streams sees them in the order the real tool writes them.
  void flush();
};

// "VBOX_E_OBJECT_NOT_FOUND" and the like; "" for an unknown code.
std::string code_name(uint32_t code);
// Code from "0x80bb0007" or a name from the table; false when neither.
bool parse_code(const std::string& text, uint32_t& code);
// A plausible message for a code, for injected errors without a text.
std::string default_message(uint32_t code);

}  // namespace emu

#endif  // EMULATOR_HYPERVISOR_VBOX_ERRORS_H_
