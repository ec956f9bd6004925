/*
 * Asks the installed VirtualBox tool about the host and turns its text output into versions, paths
 * and yes-or-no answers. initialize ties the steps together: it first settles PATH and the
 * hypervisor's home in the environment, then runs the version query, and looks for the guest
 * additions once that has succeeded. The version it stores is what version_newer_than later
 * compares. The controller's other probes each run one list command and search its output for
 * fixed English phrases, so a changed wording changes their answer.
 */
#include "vm/host_probes.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "formats/app_init_data.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/str_util.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"

namespace {

bool contains(const std::string& text, const char* what) {
  return text.find(what) != std::string::npos;
}

// The trimmed text after the first `label` up to the line end; false when
// the label is absent.
bool labelled_value(const std::string& text, const char* label, std::string& value) {
  size_t at = text.find(label);
  if (at == std::string::npos) return false;
  at += strlen(label);
  // The value ends with its own line. A blank one gives true and an empty string, which the
  // callers test for separately, and a last line without a line end is taken whole.
  size_t end = text.find('\n', at);
  value = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  strip_spaces(value);
  return true;
}

}  // namespace

// One instance serves the whole process, so a change made through the reference holds for later
// initialize calls.
VBM_INSTALL_DIRS& vbm_install_dirs() {
  static VBM_INSTALL_DIRS dirs;
  return dirs;
}

bool vbm_search_path(const VBM_INSTALL_DIRS& dirs, const char* inherited, std::string& path) {
  std::string prefix;
  if (path_exists((dirs.local_bin + "VBoxManage").c_str())) prefix = dirs.local_bin;
  if (path_exists((dirs.system_bin + "VBoxManage").c_str())) prefix = dirs.system_bin;
  if (prefix.empty()) return false;
  path = prefix;
  if (inherited && *inherited) path += std::string(":") + inherited;
  return true;
}

int detect_version(VBM_RUNNER& runner, std::string& version, std::string& banner) {
  std::string command, output;
  std::vector<std::string> args;
  build_vbm_command("--version ", {}, command, args);
  int code = runner.run_command(command, args, output, "version check", true, true, true);
  if (code) return code;
  std::string text;
  // Line ends go first, so a version after a blank line still stands at the start: "\r\n4.2.0\r\n"
  // becomes "4.2.0".
  for (char c : output)
    if (c != '\r' && c != '\n') text += c;
  int v[3];
  if (leading_ints(text, "..", v)) {
    char buf[128];
    snprintf(buf, sizeof(buf), "%d.%d.%d", v[0], v[1], v[2]);
    version = buf;
    banner = std::string("VirtualBox VboxManage Interface (Version: ") + buf + ")";
  } else {
    // All three numbers are needed: "5.0" ends here, and the call still returns 0 because the
    // command itself succeeded.
    version = "Unknown";
    banner = "VirtualBox VboxManage Interface (Version: Unknown)";
  }
  return 0;
}

int find_install_directory(std::string& dir) {
  dir.clear();
  return 0;
}

bool find_scratch_directory(const APP_INIT_DATA& aid, std::string& dir) {
  dir = std::string(aid.project_dir) + "/scratch";
  return !dir.empty();
}

bool VBOX_BASE::version_newer_than(int major, int minor, int release) {
  int v[3];
  if (!leading_ints(hypervisor_version, "..", v)) return false;
  const int want[3] = {major, minor, release};
  for (int i = 0; i < 3; ++i) {
    // The first component that differs decides: 4.2.0 is newer than 4.1.99 because 2 > 1, and the
    // release is not reached.
    if (v[i] != want[i]) return v[i] > want[i];
  }
  return false;
}

bool VBOX_BASE::slot_directory(std::string& dir) {
  // Room for any path the kernel gives: a slot deeper than a short buffer
  // must not turn every absolute media path into a relative one.
  char buf[PATH_BUFFER_SIZE];
  dir = getcwd(buf, sizeof(buf)) ? buf : "";
  return !dir.empty();
}

std::string hypervisor_home_for(const APP_INIT_DATA& aid) {
  const char* user_home = getenv("VBOX_USER_HOME");
  const char* home = getenv("HOME");
  if (aid.using_sandbox || !home) return std::string(aid.project_dir) + "/../virtualbox";
  return user_home ? user_home : std::string(home) + "/.VirtualBox";
}

namespace vboxmanage {

int VBOX_VM::initialize() {
  const APP_INIT_DATA& aid = init_data();
  find_install_directory(hypervisor_install_dir);
  find_scratch_directory(aid, scratch_dir);

  std::string search_path;
  // PATH has to be set before the version query below, since commands name VBoxManage without a
  // directory.
  if (vbm_search_path(vbm_install_dirs(), getenv("PATH"), search_path) &&
      setenv("PATH", search_path.c_str(), 1) != 0) {
    wrapper_log("Failed to modify the search path.");
  }

  hypervisor_home = hypervisor_home_for(aid);
  if (aid.using_sandbox || !getenv("HOME")) {
    // The home is made and exported before the first command, so that VBoxManage starts with it.
    if (!is_directory(hypervisor_home.c_str())) make_directory(hypervisor_home.c_str());
    if (setenv("VBOX_USER_HOME", hypervisor_home.c_str(), 1) != 0)
      wrapper_log("Failed to modify the VBOX_USER_HOME path.");
  }

  int code = detect_version(*runner, hypervisor_version, hypervisor_banner);
  if (code) return code;
  // A missing ISO does not fail initialize; only the version query can.
  find_guest_additions(guest_additions_iso);
  return 0;
}

bool VBOX_VM::check_host_ready(std::string& reason) {
  std::string output;
  // No test below returns early: each one that applies logs its warning, and the last of them sets
  // the reason. A nonzero code with a normal listing gives false and leaves reason as it was.
  bool ready = vbm("list hostinfo ", {}, output, "host info", true, true) == 0;
  if (output.empty()) {
    wrapper_log("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).");
    reason = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
    ready = false;
  }
  // Empty output fails this test too, so the shorter reason replaces the one above.
  if (!contains(output, "Processor count:")) {
    wrapper_log("WARNING: Communication with VM Hypervisor failed.");
    reason = "Communication with VM Hypervisor failed.";
    ready = false;
  }
  if (contains(output, "WARNING: The vboxdrv kernel module is not loaded.") ||
      contains(output, "WARNING: The VirtualBox kernel modules are not loaded.")) {
    wrapper_log("WARNING: The VirtualBox kernel modules are not loaded.");
    wrapper_log("WARNING: Please update/recompile VirtualBox kernel drivers.");
    reason = "Please update/recompile VirtualBox kernel drivers.";
    ready = false;
  }
  if (contains(output, "Warning: program compiled against ") && contains(output, " using older ")) {
    wrapper_log("WARNING: VirtualBox incompatible dependencies detected.");
    reason = "Please update/reinstall VirtualBox";
    ready = false;
  }
  return ready;
}

bool VBOX_VM::has_extension_pack() {
  std::string output;
  if (vbm("list extpacks", {}, output, "extpack detection", false, false) != 0) return false;
  // Releases from 7.1 on dropped "VM" from the pack's name.
  bool pack = contains(output, "Oracle VM VirtualBox Extension Pack") ||
              contains(output, "Oracle VirtualBox Extension Pack");
  return pack && contains(output, "VBoxVRDP");
}

int VBOX_VM::find_guest_additions(std::string& iso_path) {
  std::string output, value;
  int code = vbm("list systemproperties", {}, output, "guest additions", true, true);
  // The listing is searched before code counts: without the label iso_path stays as it was, while
  // a blank value or a file that does not exist leaves it empty.
  if (!labelled_value(output, "Default Guest Additions ISO:", value)) return E_NOT_FOUND;
  iso_path = value;
  if (iso_path.empty()) return E_NOT_FOUND;
  if (!path_exists(iso_path.c_str())) {
    iso_path.clear();
    return E_NOT_FOUND;
  }
  return code;
}

int VBOX_VM::find_default_interface(std::string& name) {
  std::string output, value;
  int code = vbm("list bridgedifs", {}, output, "default interface", true, true);
  if (!labelled_value(output, "Name:", value)) return E_NOT_FOUND;
  name = value;
  if (name.empty()) return E_NOT_FOUND;
  return code;
}

}  // namespace vboxmanage
