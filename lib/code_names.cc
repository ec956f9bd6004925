/*
 * Translates between numeric status codes and symbolic names through one constant table, searched
 * from the top in both directions. Number to name gives the first name of a row, while name to
 * number also accepts the second spelling that some rows carry. On top of the lookup, one function
 * words a sentence about a code and another logs it, staying silent when there is nothing to say.
 */
#include "lib/code_names.h"

#include <stdint.h>
#include <stdio.h>

#include "lib/error_codes.h"
#include "lib/wrapper_log.h"

namespace {

// Lookup by number stops at the first row with the code, so a second row for the same code could
// be reached only by its name.
struct NamedCode {
  int code;
  const char* name;
  // The same status as Windows hosts print it; nullptr when it is the same.
  const char* windows_name;
};

// These values have the top bit set and exceed the largest int; the cast gives the negative number
// an int code holds, so 0x80004005 becomes -2147467259.
constexpr int status(uint32_t value) { return static_cast<int>(value); }

// The statuses VBoxManage prints on Linux hosts ("Details: code NAME
// (0x........)"), then the program's own named codes.
const NamedCode kNames[] = {
    {status(0x80BB0001u), "VBOX_E_OBJECT_NOT_FOUND", nullptr},
    {status(0x80BB0002u), "VBOX_E_INVALID_VM_STATE", nullptr},
    {status(0x80BB0003u), "VBOX_E_VM_ERROR", nullptr},
    {status(0x80BB0004u), "VBOX_E_FILE_ERROR", nullptr},
    {status(0x80BB0005u), "VBOX_E_IPRT_ERROR", nullptr},
    {status(0x80BB0006u), "VBOX_E_PDM_ERROR", nullptr},
    {status(0x80BB0007u), "VBOX_E_INVALID_OBJECT_STATE", nullptr},
    {status(0x80BB0008u), "VBOX_E_HOST_ERROR", nullptr},
    {status(0x80BB0009u), "VBOX_E_NOT_SUPPORTED", nullptr},
    {status(0x80BB000Au), "VBOX_E_XML_ERROR", nullptr},
    {status(0x80BB000Bu), "VBOX_E_INVALID_SESSION_STATE", nullptr},
    {status(0x80BB000Cu), "VBOX_E_OBJECT_IN_USE", nullptr},
    {status(0x80BB000Du), "VBOX_E_PASSWORD_INCORRECT", nullptr},
    {status(0x80BB000Eu), "VBOX_E_MAXIMUM_REACHED", nullptr},
    {status(0x80BB000Fu), "VBOX_E_GSTCTL_GUEST_ERROR", nullptr},
    {status(0x80BB0010u), "VBOX_E_TIMEOUT", nullptr},
    {status(0x80004001u), "NS_ERROR_NOT_IMPLEMENTED", "E_NOTIMPL"},
    {status(0x80004002u), "NS_ERROR_NO_INTERFACE", "E_NOINTERFACE"},
    {status(0x80004003u), "NS_ERROR_NULL_POINTER", "E_POINTER"},
    {status(0x80004004u), "NS_ERROR_ABORT", "E_ABORT"},
    {status(0x80004005u), "NS_ERROR_FAILURE", "E_FAIL"},
    {status(0x8000FFFFu), "NS_ERROR_UNEXPECTED", "E_UNEXPECTED"},
    {status(0x80070005u), "E_ACCESSDENIED", nullptr},
    {status(0x8007000Eu), "NS_ERROR_OUT_OF_MEMORY", "E_OUTOFMEMORY"},
    {status(0x80070057u), "NS_ERROR_INVALID_ARG", "E_INVALIDARG"},
    {status(0x80040154u), "NS_ERROR_FACTORY_NOT_REGISTERED", "REGDB_E_CLASSNOTREG"},
    {status(0x80080005u), "CO_E_SERVER_EXEC_FAILURE", nullptr},
    {status(0x800706BAu), "RPC_S_SERVER_UNAVAILABLE", nullptr},
    {status(0x800706BEu), "NS_ERROR_CALL_FAILED", "RPC_S_CALL_FAILED"},
    {E_MALLOC, "E_MALLOC", nullptr},
    {E_WRITE, "E_WRITE", nullptr},
    {E_FREAD, "E_FREAD", nullptr},
    {E_FWRITE, "E_FWRITE", nullptr},
    {E_FOPEN, "E_FOPEN", nullptr},
    {E_RENAME, "E_RENAME", nullptr},
    {E_UNLINK, "E_UNLINK", nullptr},
    {E_OPENDIR, "E_OPENDIR", nullptr},
    {E_XML_SYNTAX, "E_XML_SYNTAX", nullptr},
    {E_NULL_POINTER, "E_NULL_POINTER", nullptr},
    {E_BUFFER_OVERFLOW, "E_BUFFER_OVERFLOW", nullptr},
    {E_OPEN, "E_OPEN", nullptr},
    {E_GETRUSAGE, "E_GETRUSAGE", nullptr},
    {E_READDIR, "E_READDIR", nullptr},
    {E_SHMGET, "E_SHMGET", nullptr},
    {E_SHMCTL, "E_SHMCTL", nullptr},
    {E_SHMAT, "E_SHMAT", nullptr},
    {E_FORK, "E_FORK", nullptr},
    {E_EXEC, "E_EXEC", nullptr},
    {E_PROCESS_NOT_EXITED, "E_PROCESS_NOT_EXITED", nullptr},
    {E_SOCKET, "E_SOCKET", nullptr},
    {E_FCNTL, "E_FCNTL", nullptr},
    {E_NOT_FOUND, "E_NOT_FOUND", nullptr},
    {E_FILE_MISSING, "E_FILE_MISSING", nullptr},
    {E_KILL, "E_KILL", nullptr},
    {E_INVALID_PARAMETER, "E_INVALID_PARAMETER", nullptr},
    {E_SIGNAL_OP, "E_SIGNAL_OP", nullptr},
    {E_BIND, "E_BIND", nullptr},
    {E_TIMEOUT, "E_TIMEOUT", nullptr},
    {E_MKDIR, "E_MKDIR", nullptr},
    {E_ALREADY_RUNNING, "E_ALREADY_RUNNING", nullptr},
    {E_TRUNCATE, "E_TRUNCATE", nullptr},
    {E_CHOWN, "E_CHOWN", nullptr},
    {E_RMDIR, "E_RMDIR", nullptr},
    {E_STATFS, "E_STATFS", nullptr},
    {E_CHMOD, "E_CHMOD", nullptr},
    {E_STAT, "E_STAT", nullptr},
};

}  // namespace

// Returns nullptr for a code outside the table, so test the result before printing it. The name is
// a string literal and stays valid for the whole run.
const char* code_name(int code) {
  for (const auto& n : kNames) {
    if (n.code == code) return n.name;
  }
  return nullptr;
}

// The match is exact and case-sensitive. Either spelling gives the same number: E_FAIL and
// NS_ERROR_FAILURE both yield 0x80004005 as an int. On false, *code keeps the value it had.
bool code_from_name(const std::string& name, int* code) {
  for (const auto& n : kNames) {
    // Most rows have no second name, and comparing a std::string with a null pointer is undefined,
    // hence the test before the comparison.
    if (name == n.name || (n.windows_name && name == n.windows_name)) {
      *code = n.code;
      return true;
    }
  }
  return false;
}

// Compares the top four bits, not just the sign: 0x80BB0001 passes, while -1 is 0xFFFFFFFF and
// does not, though it is negative too.
bool is_hypervisor_code(int code) {
  return (static_cast<uint32_t>(code) & 0xF0000000u) == 0x80000000u;
}

std::string code_name_line(int code) {
  char line[160];
  const char* name = code_name(code);
  // Tested before the name, so that a hypervisor status shows its hex form whether or not the
  // table knows it.
  if (is_hypervisor_code(code)) {
    unsigned hex = static_cast<uint32_t>(code);
    if (name) {
      snprintf(line, sizeof line, "Code %d is %s (0x%08X).", code, name, hex);
    } else {
      snprintf(line, sizeof line, "Code %d is 0x%08X, a hypervisor status without a name here.",
               code, hex);
    }
  } else if (name) {
    snprintf(line, sizeof line, "Code %d is %s (%s).", code, name, error_text(code));
  } else {
    // Neither named nor a hypervisor status: the empty string tells log_code_name() to write
    // nothing.
    return "";
  }
  return line;
}

void log_code_name(int code) {
  const std::string line = code_name_line(code);
  // Passed as an argument and not as the format, so a percent sign in the error text is printed as
  // it stands.
  if (!line.empty()) wrapper_log("%s", line.c_str());
}
