#include "driver/startup.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "driver/decision_lines.h"
#include "driver/driver_env.h"
#include "driver/failure_policy.h"
#include "driver/guest_exchange.h"
#include "driver/job_setup.h"
#include "driver/loop_endings.h"
#include "driver/termination_signals.h"
#include "driver/throttles.h"
#include "lib/code_names.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"
#include "runtime/tavix.h"
#include "vm/vbox_base.h"

namespace {

constexpr double kOnlineWaitSeconds = 300;

double random_fraction() { return rand() / 2147483647.0; }

void seed_random(double now) {
  struct stat sb;
  const unsigned long long t = static_cast<unsigned long long>(now);
  if (stat("vm_image.vdi", &sb)) {
    srand(static_cast<unsigned>(t));
  } else {
    srand(
        static_cast<unsigned>((static_cast<unsigned long long>(sb.st_mtime) * t) & 0xffffffffULL));
  }
}

// The start-up checks of the hypervisor and the configuration (steps 5 to
// 16); false when the process was ended.
bool check_hypervisor(VBOX_BASE& vm, DRIVER_STATE& st) {
  const APP_INIT_DATA& aid = st.init_data;
  if (aid.using_sandbox && aid.vbox_window) {
    wrapper_log("Invalid configuration detected.");
    wrapper_log(
        "NOTE: TAVIX cannot be installed as a service and run VirtualBox in headfull mode at "
        "the same time.");
    end_temporarily(temporary_ending(END_SANDBOX_WINDOW_CONFLICT, DEFAULT_RETRY_DELAY,
                                     "Incompatible configuration detected."),
                    false);
    return false;
  }
  for (const char* bad : {"4.2.6", "4.2.18", "4.3.0"}) {
    if (vm.hypervisor_version.find(bad) == std::string::npos) continue;
    wrapper_log("Incompatible version of VirtualBox detected. Please upgrade to a later version.");
    end_temporarily(
        temporary_ending(END_HYPERVISOR_VERSION_INCOMPATIBLE, DEFAULT_RETRY_DELAY,
                         "Incompatible version of VirtualBox detected; please upgrade."),
        true);
    return false;
  }
  std::string reason;
  if (!vm.check_host_ready(reason)) {
    wrapper_log(
        "Could not communicate with VM Hypervisor. Rescheduling execution for a later date.");
    end_temporarily(temporary_ending(END_HYPERVISOR_NOT_READY, DEFAULT_RETRY_DELAY, reason), false);
    return false;
  }
  return true;
}

// Steps 28 to 30: the VM's process id for the client, then the wait for
// the VM to come online. false when the process was ended.
bool wait_until_online(VBOX_BASE& vm, DRIVER_STATE& st) {
  DRIVER_ENV& env = driver_env();
  wrapper_log("Reporting VM Process ID to TAVIX.");
  auto report_pid = [&] {
    st.pid_report_pending =
        env.report_progress_ex(st.cpu_time, st.checkpoint_cpu_time, st.fraction_done,
                               vm.vm_process_pid, st.bytes_sent, st.bytes_received) != 0;
  };
  report_pid();
  const double deadline = env.now() + kOnlineWaitSeconds;
  do {
    vm.poll(false);
    if (vm.is_online && !vm.is_restoring) break;
    env.sleep(1);
    if (st.pid_report_pending) report_pid();
  } while (env.now() <= deadline);

  vm.lower_vm_priority();
  vm.poll(true);
  if (vm.is_online) return true;
  leave(classify_not_online(vm, env.now() >= deadline), st, vm);
  return false;
}

// The VM had no snapshot to go back to, so its guest starts from the
// beginning: the job's time must too, or a job of a set duration would end
// before its guest did its work. The CPU time reported stays reported.
void restart_job_clock(DRIVER_STATE& st) {
  wrapper_log(
      "The job's elapsed time starts again from 0 (was %f seconds); CPU time stays %f "
      "seconds.",
      st.elapsed_time, st.cpu_time);
  st.elapsed_time = st.checkpoint_elapsed_time = 0;
  st.last_status_report = 0;
}

// Step 26's exit: nothing of this job may stay registered once the slot
// is gone, so a VM of the job's name is removed first.
void leave_time_limit_exceeded(VBOX_BASE& vm) {
  vm.machine_name = vm.master_name;
  if (vm.check_registration() == 0) vm.cleanup();
}

}  // namespace

void log_detections(VBOX_BASE& vm, DRIVER_STATE& st, bool standalone) {
  const APP_INIT_DATA& aid = st.init_data;
  wrapper_log("Feature: Checkpoint interval offset (%d seconds)",
              static_cast<int>(st.checkpoint_offset));
  log_checkpoint_offset(st);
  if (st.trickle_interval > 0) {
    wrapper_log("Feature: Enabling trickle-ups (Interval: %f)", st.trickle_interval);
  }
  if (!vm.hypervisor_banner.empty()) {
    wrapper_log("Detected: %s", log_safe(vm.hypervisor_banner).c_str());
  }
  const std::string app_info = std::string(aid.project_dir) + "/app_info.xml";
  if (path_exists(app_info.c_str())) wrapper_log("Detected: Anonymous Platform Enabled");
  if (aid.using_sandbox) wrapper_log("Detected: Sandbox Configuration Enabled");
  if (aid.vbox_window || standalone) {
    wrapper_log("Detected: Headless Mode Disabled");
    vm.run_headless = false;
  }
}

START_RESULT start_job(int argc, const char* const* argv, VBOX_BASE& vm, DRIVER_STATE& st) {
  DRIVER_ENV& env = driver_env();
  wrapper_log("guestkeeper (%d.%d.%d): starting", 7, 7, 26182);
  log_release();
  if (!st.hypervisor_choice.empty()) wrapper_log("%s", st.hypervisor_choice.c_str());
  env.load_init_data(st.init_data);
  const bool standalone = env.standalone_mode();
  vm.client_wants_stop = [] {
    return tavix_status.no_heartbeat || tavix_status.quit_request || quit_for_signal();
  };
  vm.init_data_source = [&st]() -> const APP_INIT_DATA& { return st.init_data; };

  if (vm.initialize()) {
    wrapper_log("Could not detect VM Hypervisor. Rescheduling execution for a later date.");
    vm.report_hypervisor_logs(true);
    end_temporarily(temporary_ending(END_HYPERVISOR_NOT_DETECTED, DEFAULT_RETRY_DELAY,
                                     "Detection of VM Hypervisor failed."),
                    false);
    return START_ENDED;
  }
  st.options = parse_command_line(argc, argv);
  st.trickle_interval = st.options.trickle_interval;
  vm.register_only_mode = st.options.register_only;

  seed_random(env.now());
  st.checkpoint_offset = static_cast<int>(random_fraction() * 100000) % CHECKPOINT_OFFSET_RANGE;
  log_detections(vm, st, standalone);
  if (!check_hypervisor(vm, st)) return START_ENDED;

  int rc = vm.parse();
  if (rc) {
    wrapper_log("ERROR: Cannot parse job file: %d", rc);
    log_code_name(rc);
    end_with_finish(with_code(finish_ending(END_JOB_FILE_UNUSABLE, rc), rc));
    return START_ENDED;
  }
  check_job_numbers(vm);
  check_job_file_names(vm);
  wrapper_log("Detected: Minimum checkpoint interval (%f seconds)", vm.minimum_checkpoint_interval);

  vm.scratch_dir = scratch_directory(st.init_data);
  prepare_directories(vm);
  name_vm(vm, st.init_data, standalone, st.options.vmimage);
  if (vm.enable_cache_disk) vm.cache_disk_file = "vm_cache.vdi";
  if (vm.enable_isocontextualization) vm.iso_image_file = "vm_isocontext.iso";
  choose_cpu_count(vm, st.init_data, st.options.nthreads);
  choose_memory(vm, st.options.memory_size_mb);
  if (!usable_memory_size(vm)) {
    end_with_finish(
        with_code(finish_ending(END_JOB_FILE_UNUSABLE, E_INVALID_PARAMETER), E_INVALID_PARAMETER));
    return START_ENDED;
  }
  if (st.init_data.vbox_window && !st.init_data.using_sandbox) vm.run_headless = false;

  restore_checkpoint(st, vm);
  if (vm.job_duration != 0 && st.elapsed_time > vm.job_duration) {
    leave_time_limit_exceeded(vm);
    log_ending(exit_ending(END_DURATION_EXCEEDED_AT_START, EXIT_TIME_LIMIT_EXCEEDED));
    return START_TIME_UP;
  }

  // A run killed on its way out, after the guest completed, may have
  // deleted the disk already; the guest's verdict is still in its file.
  vm.machine_name = vm.master_name;
  if (has_completion_file(vm)) {
    // The VM of a killed run may still run, its guest still writing.
    vm.poll(false);
    if (end_on_guest_request(st, vm)) return START_ENDED;
  }

  log_restart_plan(st);
  prepare_network_limit_for_start(st.init_data, vm);
  rc = vm.run(st.cpu_time > 0);
  if (rc) {
    leave(classify_run_failure(rc, vm), st, vm);
    return START_ENDED;
  }
  if (vm.restore_found_no_snapshot) restart_job_clock(st);
  if (!wait_until_online(vm, st)) return START_ENDED;

  send_init_data_to_guest(st.init_data, vm);
  announce_web_application(vm);
  announce_remote_desktop(vm);

  st.checkpoint.webapi_port = vm.pf_host_port;
  st.checkpoint.remote_desktop_port = vm.remote_desktop_port;
  st.checkpoint.update(st.elapsed_time, st.cpu_time);
  // Last, so that it holds up neither this job's start nor its first
  // checkpoint.
  vm.sweep_orphaned_vms();
  tavix_status.reread_app_info = 1;
  return START_MAIN_LOOP;
}
