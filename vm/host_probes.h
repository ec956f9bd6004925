// The host probes that are not controller operations: the hypervisor
// version, the tool's standard install places, the scratch and install
// directories. The controller's probes (initialize, check_host_ready,
// has_extension_pack, find_guest_additions, find_default_interface) are in
// host_probes.cc and use these.
#ifndef VM_HOST_PROBES_H_
#define VM_HOST_PROBES_H_

#include <string>

#include "vm/command_runner.h"

struct APP_INIT_DATA;

// The directories (each ending in '/') where initialize looks for a
// VBoxManage install to put first on the search path. Tests point them at
// directories of their own; the program never changes them.
struct VBM_INSTALL_DIRS {
  std::string local_bin = "/usr/local/bin/";
  std::string system_bin = "/usr/bin/";
};
VBM_INSTALL_DIRS& vbm_install_dirs();

// The search path initialize sets, or false when it keeps the inherited one
// (no VBoxManage in either install directory, so one found on the
// inherited path is used and PATH never becomes empty). The system install
// wins over the local one; the two prefixes are never combined. An
// inherited path that is unset or empty is not appended: its empty entry
// would put the slot directory on the search path.
bool vbm_search_path(const VBM_INSTALL_DIRS& dirs, const char* inherited, std::string& path);

// Runs "--version " through runner (errors logged, failures retried). On a
// nonzero code returns it with both outputs unchanged; otherwise version is
// "MAJOR.MINOR.RELEASE" (any suffix ignored) or "Unknown", banner the
// matching "VirtualBox VboxManage Interface (Version: ...)" line, and 0.
int detect_version(VBM_RUNNER& runner, std::string& version, std::string& banner);

// Always 0 and an empty directory: this platform has no install directory
// to report.
int find_install_directory(std::string& dir);

// The hypervisor's per-user home: VBOX_USER_HOME, else $HOME/.VirtualBox;
// in a sandbox (or without HOME) the project directory + "/../virtualbox".
// Only says where; initialize also makes the sandbox's and sets
// VBOX_USER_HOME to it.
std::string hypervisor_home_for(const APP_INIT_DATA& aid);

// The project directory followed by "/scratch"; true when not empty.
bool find_scratch_directory(const APP_INIT_DATA& aid, std::string& dir);

#endif  // VM_HOST_PROBES_H_
