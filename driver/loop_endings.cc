#include "driver/loop_endings.h"

#include <stdio.h>

#include "driver/driver_env.h"
#include "driver/failure_policy.h"
#include "driver/guest_exchange.h"
#include "driver/guest_trickles.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"
#include "runtime/tavix.h"
#include "vm/vbox_base.h"

namespace {

constexpr double kTrickleDrainSeconds = 60;

// The loop samples the CPU time every tenth pass only. A checkpoint taken
// before the first sample would record none, and the next start, which
// restores only a job with CPU time, would ignore the snapshot and boot the
// guest afresh (a guest that asks for its temporary exit early would then
// never get past it).
void sample_cpu_time(DRIVER_STATE& st, VBOX_BASE& vm) {
  double now = vm.vm_cpu_time() + st.restored_cpu_time;
  if (now > st.cpu_time) st.cpu_time = now;
}

bool end_on_completion_file(DRIVER_STATE& st, VBOX_BASE& vm) {
  wrapper_log("VM Completion File Detected.");
  // A trickle the guest wrote just before its completion file would be
  // lost with the slot: send what is left, giving the client a minute to
  // collect each one.
  send_remaining_trickles(vm, kTrickleDrainSeconds);
  read_completion_file(st.completion_status, st.notice, st.message, vm);
  if (!st.message.empty()) wrapper_log("VM Completion Message: %s.", log_safe(st.message).c_str());
  vm.reset_vm_priority();
  vm.cleanup();
  if (st.notice) {
    end_with_finish_message(st.completion_status, st.message, true);
  } else {
    end_with_finish(st.completion_status);
  }
  return true;
}

bool end_on_temporary_exit_file(DRIVER_STATE& st, VBOX_BASE& vm) {
  wrapper_log("VM Temporary Exit File Detected.");
  read_temporary_exit_file(st.retry_delay, st.notice, st.message, vm);
  if (!st.message.empty()) {
    wrapper_log("VM Temporary Exit Message: %s.", log_safe(st.message).c_str());
  }
  remove_temporary_exit_file(vm);
  vm.reset_vm_priority();
  sample_cpu_time(st, vm);
  if (vm.create_snapshot(st.elapsed_time) == 0) save_checkpoint(st);
  vm.poweroff();
  end_temporarily(st.retry_delay, st.notice ? st.message : std::string(), st.notice);
  return true;
}

}  // namespace

void end_unmanageable(const char* line, VBOX_BASE& vm) {
  wrapper_log("%s", line);
  vm.poweroff();
  end_temporarily(DEFAULT_RETRY_DELAY, UNMANAGEABLE_REASON, false);
}

bool end_on_client_request(DRIVER_STATE& st, VBOX_BASE& vm) {
  if (tavix_status.no_heartbeat || tavix_status.quit_request) {
    vm.reset_vm_priority();
    if (vm.enable_vm_savestate_usage) {
      sample_cpu_time(st, vm);
      if (vm.create_snapshot(st.elapsed_time) == 0) save_checkpoint(st);
      vm.stop();
    } else {
      vm.poweroff();
    }
    end_temporarily(DEFAULT_RETRY_DELAY, std::string(), false);
    return true;
  }
  if (tavix_status.abort_request) {
    vm.reset_vm_priority();
    // cleanup deletes the logs with the VM: attach them first.
    vm.report_hypervisor_logs(true);
    vm.cleanup();
    end_with_finish(194);
    return true;
  }
  return false;
}

bool end_on_guest_request(DRIVER_STATE& st, VBOX_BASE& vm) {
  if (has_completion_file(vm)) return end_on_completion_file(st, vm);
  if (has_temporary_exit_file(vm)) return end_on_temporary_exit_file(st, vm);
  return false;
}

bool end_on_vm_state(DRIVER_STATE& st, VBOX_BASE& vm) {
  if (!vm.is_online) {
    if (vm.is_out_of_memory()) {
      wrapper_log("NOTE: VirtualBox has failed to allocate enough memory to continue.");
      wrapper_log(
          "  This might be a temporary problem and so this job will be rescheduled for another "
          "time.");
      vm.reset_vm_priority();
      vm.poweroff();
      end_temporarily(DEFAULT_RETRY_DELAY, "VM Hypervisor was unable to allocate enough memory.",
                      false);
      return true;
    }
    if (vm.is_crashed || vm.job_duration > st.elapsed_time) {
      wrapper_log("VM Premature Shutdown Detected.");
      vm.report_hypervisor_logs(true);
      vm.cleanup();
      int exit_status = 0;
      vm.vm_exit_code(exit_status);
      end_with_finish(exit_status ? exit_status : 194);
      return true;
    }
    wrapper_log("Virtual machine exited.");
    vm.report_hypervisor_logs(false);
    vm.cleanup();
    end_with_finish(0);
    return true;
  }
  if (vm.is_guest_out_of_memory()) {
    wrapper_log("ERROR: VM reports there is not enough memory to finish the task.");
    vm.reset_vm_priority();
    vm.report_hypervisor_logs(true);
    // The job is over: nothing of its VM may stay in the hypervisor.
    vm.cleanup();
    end_with_finish(205);
    return true;
  }
  return false;
}

bool end_on_duration(DRIVER_STATE& st, VBOX_BASE& vm) {
  if (vm.job_duration == 0 || st.elapsed_time <= vm.job_duration) return false;
  vm.cleanup();
  if (vm.enable_cern_dataformat) {
    if (FILE* f = fopen("output", "w")) {
      fputs("Work Unit completed!\n", f);
      fclose(f);
    }
  }
  end_with_finish(0);
  return true;
}
