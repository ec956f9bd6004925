// The user's limits on a QEMU VM, its network link and counters.
#include <stdlib.h>

#include "lib/error_codes.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"
#include "qemu/qemu_command_line.h"
#include "qemu/qemu_vm.h"

namespace qemu {

int QEMU_VM::set_network_access(bool enabled) {
  network_disabled = !enabled;
  wrapper_log(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
  if (!qemu_running()) return 0;  // the link comes up with the VM; pass 1 sets it again
  nlohmann::json reply;
  return qmp("set_link", {{"name", kNetDevice}, {"up", enabled}}, reply,
             enabled ? "enable network" : "disable network");
}

int QEMU_VM::set_cpu_usage(int percent) {
  wrapper_log("Setting CPU throttle for VM. (%d%%)", percent);
  cpu_limit_ = percent;
  cpu_limit_pending_ = true;
  if (!qemu_running()) return 0;  // start applies it to the new process
  cpu_limit_pending_ = false;
  int cpus = atoi(cpu_count_text.c_str());
  CPU_CGROUP group = cpu_group();
  std::string reason;
  int rc = group.apply(vm_process_pid, percent, cpus, reason);
  if (rc == 0) {
    cpu_limited_ = percent < 100;
    return 0;
  }
  // Without a group of its own the VM is not limited: there is nothing to
  // lift, and nothing that was not applied.
  if (percent >= 100 && !cpu_limited_) return 0;
  if (!cpu_note_logged_) {
    cpu_note_logged_ = true;
    wrapper_log("NOTE: The CPU limit is not applied: no control group of its own for the VM (%s).",
                log_safe(reason).c_str());
  }
  return rc;
}

int QEMU_VM::set_network_usage(int kilobytes_per_second) {
  if (kilobytes_per_second) {
    wrapper_log("Setting network throttle for VM. (%dKB)", kilobytes_per_second);
  } else {
    wrapper_log("Setting network throttle for VM. (1024GB)");
  }
  if (kilobytes_per_second == 0) return 0;  // no limit is what user-mode networking has
  if (!network_limit_note_logged_) {
    network_limit_note_logged_ = true;
    wrapper_log(
        "NOTE: The network limit is not applied: QEMU's user-mode networking has no bandwidth "
        "limit.");
  }
  return E_EXEC;
}

int QEMU_VM::network_bytes_sent(double& bytes) {
  if (!byte_count_note_logged_) {
    byte_count_note_logged_ = true;
    wrapper_log(
        "NOTE: Network traffic is reported as 0 bytes: QEMU's user-mode networking does not count "
        "it.");
  }
  bytes = 0;
  return 0;
}

int QEMU_VM::network_bytes_received(double& bytes) { return network_bytes_sent(bytes); }

}  // namespace qemu
