#include "driver/main_loop.h"

#include "driver/decision_lines.h"
#include "driver/driver_env.h"
#include "driver/failure_policy.h"
#include "driver/guest_exchange.h"
#include "driver/guest_files.h"
#include "driver/job_setup.h"
#include "driver/loop_endings.h"
#include "driver/status_trickle.h"
#include "driver/throttles.h"
#include "lib/code_names.h"
#include "lib/wrapper_log.h"
#include "runtime/tavix.h"
#include "vm/vbox_base.h"

namespace {

constexpr double kStatusReportEvery = 6000;
constexpr int kNetworkPollPasses = 600;
constexpr double kLongestCreditedPass = 60;

// Step 9: follows the client's suspension; false when the process ended.
bool follow_suspension(VBOX_BASE& vm, bool suspended) {
  if (suspended) {
    if (!vm.is_paused && vm.pause() == VBOX_SESSION_LOCKED) {
      end_unmanageable(END_PAUSE_FAILED,
                       "ERROR: VM task failed to pause, rescheduling task for a later time.", vm);
      return false;
    }
  } else if (vm.is_paused && vm.resume() == VBOX_SESSION_LOCKED) {
    end_unmanageable(END_RESUME_FAILED,
                     "ERROR: VM task failed to resume, rescheduling task for a later time.", vm);
    return false;
  }
  return true;
}

// Steps 11 and 12.
void report_progress(DRIVER_STATE& st, VBOX_BASE& vm) {
  DRIVER_ENV& env = driver_env();
  if (vm.job_duration != 0) {
    st.fraction_done = st.elapsed_time / vm.job_duration;
  } else if (!vm.fraction_done_filename.empty()) {
    if (!read_fraction_done_file(st.fraction_done, vm)) st.fraction_done = 0.001;
  }
  if (st.fraction_done > 1) st.fraction_done = 1;
  if (st.pid_report_pending) {
    // The client must learn the VM's process id; the status slot was full
    // when it was first sent.
    st.pid_report_pending =
        env.report_progress_ex(st.cpu_time, st.checkpoint_cpu_time, st.fraction_done,
                               vm.vm_process_pid, st.bytes_sent, st.bytes_received) != 0;
  } else {
    env.report_progress(st.cpu_time, st.checkpoint_cpu_time, st.fraction_done);
  }
}

// Step 13.
void log_status_block(DRIVER_STATE& st, VBOX_BASE& vm) {
  if (st.elapsed_time - st.last_status_report < kStatusReportEvery) return;
  st.last_status_report = st.elapsed_time;
  if (vm.job_duration != 0) wrapper_log("Status Report: Job Duration: '%f'", vm.job_duration);
  if (st.elapsed_time != 0) wrapper_log("Status Report: Elapsed Time: '%f'", st.elapsed_time);
  wrapper_log("Status Report: CPU Time: '%f'", st.cpu_time);
  if (st.init_data.global_preferences.daily_xfer_limit_mb != 0) {
    wrapper_log("Status Report: Network Bytes Sent (Total): '%f'", st.bytes_sent);
    wrapper_log("Status Report: Network Bytes Received (Total): '%f'", st.bytes_received);
  }
  vm.status_report_hook();
}

// Step 14; false when the process ended.
bool maybe_checkpoint(DRIVER_STATE& st, VBOX_BASE& vm) {
  if (!driver_env().checkpoint_due()) return true;
  if (!vm.disable_automatic_checkpoints &&
      st.elapsed_time < st.checkpoint_elapsed_time + st.snapshot_interval + st.checkpoint_offset) {
    return true;
  }
  if (st.checkpoint_offset > 0) st.checkpoint_offset = 0;
  int rc = vm.create_snapshot(st.elapsed_time);
  if (rc == SNAPSHOT_POSTPONED) {
    // The VM runs on; the checkpoint is due still, so the next pass tries
    // again. Once per run of refusals is enough for the log.
    if (!st.checkpoint_postponed) {
      wrapper_log(
          "Checkpoint postponed: no snapshot can be taken while the guest has a shared folder "
          "mounted; trying again at the next pass.");
    }
    st.checkpoint_postponed = true;
    return true;
  }
  st.checkpoint_postponed = false;
  if (rc) {
    wrapper_log("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)",
                rc);
    log_code_name(rc);
    vm.poweroff();
    end_temporarily(
        with_code(temporary_ending(END_CHECKPOINT_FAILED, DEFAULT_RETRY_DELAY, UNMANAGEABLE_REASON),
                  rc),
        false);
    return false;
  }
  st.checkpoint_elapsed_time = st.elapsed_time;
  st.checkpoint_cpu_time = st.cpu_time;
  save_checkpoint(st);
  return true;
}

// Step 16.
void reread_preferences(DRIVER_STATE& st, VBOX_BASE& vm) {
  if (!tavix_status.reread_app_info) return;
  tavix_status.reread_app_info = 0;
  wrapper_log("Preference change detected");
  driver_env().load_init_data(st.init_data);
  apply_throttles(st.init_data, vm);
  log_limits(st);
  st.snapshot_interval = clamped_interval(st.init_data.checkpoint_period);
  if (vm.minimum_checkpoint_interval > st.snapshot_interval) {
    st.snapshot_interval = vm.minimum_checkpoint_interval;
  }
  wrapper_log(
      "Setting checkpoint interval to %d seconds. (Higher value of (Preference: %d seconds) or "
      "(Vbox_job.xml: %d seconds))",
      static_cast<int>(st.snapshot_interval),
      static_cast<int>(clamped_interval(st.init_data.checkpoint_period)),
      static_cast<int>(clamped_interval(vm.minimum_checkpoint_interval)));
  log_next_checkpoint(st, vm);
}

// Steps 19 to 21.
void follow_network(DRIVER_STATE& st, VBOX_BASE& vm) {
  DRIVER_ENV& env = driver_env();
  if (vm.enable_network) {
    const bool off = tavix_status.network_suspended;
    if (st.pass_count == 1) {
      // A restored snapshot brings back whatever link it was taken with.
      vm.set_network_access(!off);
    } else if (off && !vm.network_disabled) {
      vm.set_network_access(false);
    } else if (!off && vm.network_disabled) {
      vm.set_network_access(true);
    }
  }
  if (st.init_data.global_preferences.daily_xfer_limit_mb != 0 && vm.enable_network &&
      !vm.is_paused) {
    st.network_poll_countdown -= 1;
    if (st.network_poll_countdown <= 0) {
      st.network_poll_countdown = kNetworkPollPasses;
      double bytes = 0;
      if (vm.network_bytes_sent(bytes) == 0 && bytes != st.bytes_sent) {
        st.bytes_sent = bytes;
        st.network_totals_changed = true;
      }
      if (vm.network_bytes_received(bytes) == 0 && bytes != st.bytes_received) {
        st.bytes_received = bytes;
        st.network_totals_changed = true;
      }
    }
  }
  if (st.network_totals_changed &&
      env.report_progress_ex(st.cpu_time, st.checkpoint_cpu_time, st.fraction_done,
                             vm.vm_process_pid, st.bytes_sent, st.bytes_received) == 0) {
    st.network_totals_changed = false;
  }
  // Should the next pass end the job, these must still reach the client.
  keep_unsent_totals(st.network_totals_changed, st, vm.vm_process_pid);
}

// Step 22: sleeps out the second and credits the time the pass really
// took, measured to the start of the next pass, so that sleeps that end a
// little early do not add up to a job that ends early.
void pace_and_credit(DRIVER_STATE& st, VBOX_BASE& vm, double pass_start, bool vm_runs = true) {
  DRIVER_ENV& env = driver_env();
  double pass_time = env.monotonic() - pass_start;
  if (pass_time < 0 || pass_time > kLongestCreditedPass) pass_time = 0;
  const double sleep_time = 1 - pass_time;
  if (sleep_time > 0) env.sleep(sleep_time);
  const double end = env.monotonic();
  double credit = end - pass_start;
  // A hung command or a clock that jumped: one second, as for a normal pass.
  if (credit < 0 || credit > kLongestCreditedPass) credit = 1;
  if (vm_runs && !tavix_status.suspended && !vm.is_paused) st.elapsed_time += credit;
  st.next_pass_start = end;
}

}  // namespace

bool main_loop_pass(DRIVER_STATE& st, VBOX_BASE& vm) {
  DRIVER_ENV& env = driver_env();
  const double pass_start = st.next_pass_start >= 0 ? st.next_pass_start : env.monotonic();
  st.pass_count++;
  // The pass looks at several guest files: shared/ is opened once for all.
  const GUEST_FILES_PASS guest_files_pass;

  if (vm.poll(true)) {
    wrapper_log("%s", LOST_HYPERVISOR_LINE);
    vm.reset_vm_priority();
    vm.poweroff();
    end_temporarily(temporary_ending(END_HYPERVISOR_LOST, DEFAULT_RETRY_DELAY, UNMANAGEABLE_REASON),
                    false);
    return false;
  }
  if (vm.enable_graphics_support) {
    env.update_graphics_status(st.cpu_time, st.elapsed_time, st.fraction_done);
  }
  if (end_on_client_request(st, vm)) return false;
  if (end_on_guest_request(st, vm)) return false;
  if (end_on_vm_state(st, vm)) return false;
  if (!vm.is_online) {
    // A state to look at again: no progress, no checkpoint, no time.
    pace_and_credit(st, vm, pass_start, false);
    return true;
  }

  const bool suspended = tavix_status.suspended;
  if (suspended != st.client_suspended) {
    log_suspension_request(suspended);
    st.client_suspended = suspended;
  }
  if (!follow_suspension(vm, suspended)) return false;
  if (!suspended) {
    if (st.pass_count % 10 == 0) {
      st.cpu_time = vm.vm_cpu_time() + st.restored_cpu_time;
      check_trickle_files(vm);
      check_intermediate_uploads(vm);
    }
    report_progress(st, vm);
    if (end_on_no_progress(st, vm)) return false;
    log_status_block(st, vm);
    if (!maybe_checkpoint(st, vm)) return false;
    if (st.trickle_interval != 0) send_status_trickle(st.elapsed_time, st.trickle_interval);
    reread_preferences(st, vm);
    if (end_on_duration(st, vm)) return false;
  }
  follow_network(st, vm);
  pace_and_credit(st, vm, pass_start);
  return true;
}

void run_main_loop(DRIVER_STATE& st, VBOX_BASE& vm) {
  while (main_loop_pass(st, vm)) {
  }
}
