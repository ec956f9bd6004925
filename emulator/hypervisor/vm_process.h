// The process that runs one emulated VM (the stand-in for VBoxHeadless).
// startvm launches it detached, in its own session. It writes the VM's
// Logs/VBox.log (a Linux host writes no VBoxStartup.log), moves the machine
// through its states, runs the emulated guest, and follows the state
// requests that VBoxManage calls leave in the machine file (paused, saving,
// stopping): each change bumps the machine's generation, and the process
// acknowledges it by writing seen_gen into its guest state file. It powers
// itself off when its machine file or its hypervisor home is deleted.
#ifndef EMULATOR_HYPERVISOR_VM_PROCESS_H_
#define EMULATOR_HYPERVISOR_VM_PROCESS_H_

#include <string>
#include <vector>

namespace emu {

struct VmOptions {
  std::string home, uuid;
  bool restore = false;      // resume the guest from the saved state
  std::string powerup_fail;  // VERR_ marker: fail to power up
  bool powerup_fail_late = false;
  bool start_stuck = false;                   // never leave "starting"
  bool no_pid = false;                        // no "Process ID:" line in VBox.log
  std::string host_version = "7.1.4r165100";  // the release the host runs
  bool extpack = true;                        // the extension pack is installed
  double abort_no_memory = -1;  // guest seconds of running until the host's memory runs out
};

// Parses the VM process's command line; false on an unknown argument.
bool parse_vm_options(int argc, char** argv, VmOptions& options);
// Runs the VM until it powers off, saves or fails; returns the exit status.
int run_vm_process(const VmOptions& options);

// The console's text for a power-up failure with a VERR_ marker, ending in
// " (MARKER)".
std::string powerup_text(const std::string& marker);

// Moves VBox.log to VBox.log.1 (and so on, three kept) before a new start.
void rotate_vm_logs(const std::string& log_dir);

// The VBox.log lines of a failed power-up with `marker`, after the header:
// the COM error, the state change and "Power up failed (...)". `final_state`
// is "poweroff" or "saved".
std::vector<std::string> powerup_failure_lines(const std::string& marker,
                                               const std::string& final_state);

// Stops every VM process started from hypervisor home `home` (running,
// stuck, in guru meditation, or of a machine no longer registered) and
// waits until each is gone; returns their process ids.
std::vector<int> stop_home_vms(const std::string& home);
// The live VM processes started from `home`, left running.
std::vector<int> home_vm_processes(const std::string& home);
// Every live VM process of this stand-in whose program is `exe` (a path),
// with the home it was started from.
struct VmProcessInfo {
  int pid;
  std::string home;
};
std::vector<VmProcessInfo> vm_processes_of(const std::string& exe);

}  // namespace emu

#endif  // EMULATOR_HYPERVISOR_VM_PROCESS_H_
