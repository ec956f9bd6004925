// The process that runs one emulated VM (the stand-in for VBoxHeadless).
// startvm launches it detached, in its own session. It writes the VM's
// Logs/VBox.log and Logs/VBoxStartup.log, moves the machine through its
// states, runs the emulated guest, and follows the state requests that
// VBoxManage calls leave in the machine file (paused, saving, stopping):
// each change bumps the machine's generation, and the process acknowledges
// it by writing seen_gen into its guest state file.
#ifndef EMULATOR_HYPERVISOR_VM_PROCESS_H_
#define EMULATOR_HYPERVISOR_VM_PROCESS_H_

#include <string>

namespace emu {

struct VmOptions {
  std::string home, uuid;
  bool restore = false;      // resume the guest from the saved state
  std::string powerup_fail;  // VERR_ marker: fail to power up
  bool powerup_fail_late = false;
  bool start_stuck = false;  // never leave "starting"
  bool no_pid = false;       // no "Process ID:" line in VBox.log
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

}  // namespace emu

#endif  // EMULATOR_HYPERVISOR_VM_PROCESS_H_
