/*
 * Builds error text that reads like VBoxManage's own, and turns error codes into names and back.
 * The Reply error methods print nothing themselves: they append to err, set the exit status and,
 * for errors that carry a code, add a record to com_errors; flush then writes the collected text
 * to the process's streams. The status is 1 for errors with a code, 2 for a bad command line, and
 * the caller's choice for plain errors.
 */
#include "emulator/hypervisor/vbox_errors.h"

#include <stdio.h>
#include <stdlib.h>

#include "emulator/hypervisor/emu_util.h"
#include "lib/code_names.h"

namespace emu {

namespace {

// Messages for injected errors; the names come from the product's one
// table of code names, so the stand-in prints what the log will name.
struct CodeMessage {
  uint32_t code;
  const char* message;
};

// Searched from the top by default_message; a code with no row here gets "Unexpected failure",
// even if the table of names knows it.
const CodeMessage kMessages[] = {
    {0x80bb0001, "Object not found"},
    {0x80bb0002, "Invalid machine state"},
    {0x80bb0003, "Failed to get a console object from the direct session"},
    {0x80bb0004, "File error"},
    {0x80bb0005, "Runtime error"},
    {0x80bb0006, "Pluggable device manager error"},
    {0x80bb0007, "The machine is already locked by a session (or being locked or unlocked)"},
    {0x80bb0008, "Host error"},
    {0x80bb0009, "Not supported"},
    {0x80bb000a, "XML error"},
    {0x80bb000b, "Invalid session state"},
    {0x80bb000c, "Object in use"},
    {0x80004005, "Unspecified error"},
    {0x80004002, "No such interface supported"},
    {0x80070005, "Access denied"},
    {0x80070057, "Invalid argument"},
    {0x80080005, "Server execution failed"},
    {0x80040154, "Class not registered"},
    {0x800706be, "The remote procedure call failed"},
    {0x800706ba, "The RPC server is unavailable"},
};

const char kPrefix[] = "VBoxManage: error: ";

}  // namespace

// Gives an empty string for a code that has no name or is not a hypervisor code, and callers test
// for that. The leading :: is needed: without it the call would find this function again and
// recurse without end.
std::string code_name(uint32_t code) {
  const char* name = ::code_name(static_cast<int>(code));
  return name && is_hypervisor_code(static_cast<int>(code)) ? name : "";
}

// A name is tried first, then hexadecimal with 0x in front. Digits without 0x, a bare "0x" and
// text with something after the digits, such as "0x80bbzz", are refused, and code then keeps its
// old value.
bool parse_code(const std::string& text, uint32_t& code) {
  int named = 0;
  if (code_from_name(text, &named) && is_hypervisor_code(named)) {
    code = static_cast<uint32_t>(named);
    return true;
  }
  if (text.size() > 2 && (starts_with(text, "0x") || starts_with(text, "0X"))) {
    char* end = nullptr;
    unsigned long v = strtoul(text.c_str() + 2, &end, 16);
    if (end && *end == '\0') {
      code = static_cast<uint32_t>(v);
      return true;
    }
  }
  return false;
}

std::string default_message(uint32_t code) {
  for (const auto& c : kMessages) {
    if (c.code == code) return c.message;
  }
  return "Unexpected failure";
}

void Reply::error(const std::string& message, uint32_t code, const std::string& component,
                  const std::string& interface, bool callee, const std::string& context, int line,
                  const std::string& file) {
  std::string name = code_name(code);
  // A code without a name is shown as NS_ERROR_FAILURE, while the hex number beside it stays the
  // real one.
  if (name.empty()) name = "NS_ERROR_FAILURE";
  char hex[16];
  snprintf(hex, sizeof(hex), "0x%08x", code);
  // Every line of a message carries the prefix.
  for (const auto& line_text : split(message, '\n')) err += kPrefix + line_text + "\n";
  err += std::string(kPrefix) + "Details: code " + name + " (" + hex + "), component " + component +
         ", interface " + interface + (callee ? ", callee nsISupports" : "") + "\n";
  if (!context.empty()) {
    err += std::string(kPrefix) + "Context: \"" + context + "\" at line " + std::to_string(line) +
           " of file " + file + "\n";
  }
  // The record keeps the message as passed in, unsplit and without prefixes.
  com_errors.push_back({code, component, message});
  status = 1;
}

void Reply::error_without_info(uint32_t code, const std::string& description,
                               const std::string& context, int line, const std::string& file) {
  std::string name = code_name(code);
  if (name.empty()) name = "NS_ERROR_FAILURE";
  char hex[16];
  snprintf(hex, sizeof(hex), "0x%08x", code);
  err += std::string(kPrefix) + "Code " + name + " (" + hex + ") - " + description +
         " (extended info not available)\n";
  err += std::string(kPrefix) + "Context: \"" + context + "\" at line " + std::to_string(line) +
         " of file " + file + "\n";
  // This form of error names no component, so the record's component is left empty.
  com_errors.push_back({code, "", description});
  status = 1;
}

void Reply::plain_error(const std::string& message, int st) {
  err += kPrefix + message + "\n";
  status = st;
}

void Reply::syntax_error(const std::string& message) {
  err += kPrefix + message + "\n";
  status = 2;
}

// Adds the finished bar in one piece to the error text, so a check of standard output alone does
// not see it.
void Reply::progress() {
  err += "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n";
}

void Reply::flush() {
  if (!out.empty()) {
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
  }
  if (!err.empty()) {
    fwrite(err.data(), 1, err.size(), stderr);
    fflush(stderr);
  }
  // Cleared so that a second flush does not print the same text again.
  out.clear();
  err.clear();
}

void Reply::machine_not_found(const std::string& name, const std::string& command) {
  // Each command reports the lookup from its own source file.
  std::string file = "VBoxManageMisc.cpp";
  // Defaults for a command not listed below. Of the listed ones, showvminfo alone changes the
  // context as well; the rest swap just the file and line.
  int line = 1217;
  std::string ctx = "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())";
  if (command == "showvminfo") {
    file = "VBoxManageInfo.cpp", line = 2719;
    ctx = "FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())";
  } else if (command == "modifyvm") {
    file = "VBoxManageModifyVM.cpp", line = 547;
  } else if (command == "controlvm") {
    file = "VBoxManageControlVM.cpp", line = 190;
  } else if (command == "storagectl" || command == "storageattach") {
    file = "VBoxManageStorageController.cpp", line = 100;
  } else if (command == "snapshot") {
    file = "VBoxManageSnapshot.cpp", line = 425;
  } else if (command == "debugvm") {
    file = "VBoxManageDebugVM.cpp", line = 1340;
  } else if (command == "bandwidthctl") {
    file = "VBoxManageBandwidthControl.cpp", line = 235;
  }
  error("Could not find a registered machine named '" + name + "'", kObjectNotFound,
        "VirtualBoxWrap", "IVirtualBox", true, ctx, line, file);
}

}  // namespace emu
