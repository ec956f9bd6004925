/*
 * Turns raw job settings into values the controller can use, and restores the driver's times from
 * the checkpoint. Results are written straight into the VBOX_BASE or DRIVER_STATE passed in, and
 * unusable job-file numbers and names are replaced, clamped or dropped so that start-up can go on.
 * Order matters where one step feeds another: prepare_directories reads scratch_dir and the
 * copy_to_shared list, so both must be set before it runs, and choose_memory must come before
 * usable_memory_size if the option's value is to be checked.
 */
#include "driver/job_setup.h"

#include <math.h>
#include <stdio.h>

#include <vector>

#include "driver/guest_exchange.h"
#include "driver/guest_files.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/log_text.h"
#include "lib/md5.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"

namespace {

// Longer than any run of a job can be: a time beyond it was not measured.
constexpr double kTenYears = 10 * 365.25 * 86400;

// The longest interval in seconds that is still logged as an integer.
constexpr double kLongestInterval = 2147483647.0;

// Catches infinities as well as NaN.
void keep_default_if_not_finite(const char* key, double& value, double default_value) {
  if (isfinite(value)) return;
  wrapper_log("ERROR: Job file value of %s is not a number; using %f.", key, default_value);
  value = default_value;
}

// A NaN fails the comparison too and would be logged as negative, so the finite check has to run
// first.
void keep_default_if_negative(const char* key, double& value, double default_value) {
  if (value >= 0) return;
  wrapper_log("ERROR: Job file value of %s is negative (%f); using %f.", key, value, default_value);
  value = default_value;
}

// Port 0 passes without a log line, since it means that a port is still to be chosen; 70000 is
// logged and becomes 0.
void check_port(const char* what, int& port) {
  if (valid_port(port)) return;
  wrapper_log("ERROR: Ignoring port %d for %s outside 0-65535.", port, what);
  port = 0;
}

// A directory the VM needs: made when missing, reported when in the way.
void prepare_directory(const char* path, const char* in_the_way, const char* cannot_create) {
  // Whatever already has the name stops the creation, even when it is no directory; that case is
  // only logged.
  if (path_exists(path) || entry_exists(path)) {
    if (!is_directory(path)) wrapper_log("%s", in_the_way);
    return;
  }
  int rc = make_directory(path);
  // cannot_create is itself the format string and must hold exactly one %s, for the error text.
  if (rc) wrapper_log(cannot_create, error_text(rc));
}

// The format must take a string, an int and a string, in that order. A result longer than 511
// characters is cut off.
std::string format_name(const char* format, const char* base, int n, const char* ext) {
  char buf[512];
  snprintf(buf, sizeof(buf), format, base, n, ext);
  return buf;
}

}  // namespace

bool valid_port(int port) { return port >= 0 && port <= 65535; }

double clamped_interval(double seconds) {
  if (!(seconds > 0)) return 0;  // NaN too
  return seconds > kLongestInterval ? kLongestInterval : seconds;
}

// The comparison also refuses negative sizes and NaN: 3.5 and -100 both give false, 4 gives true.
bool usable_memory_size(const VBOX_BASE& vm) {
  // 0 is the job file's default, which the hypervisor itself refuses when
  // the VM is created, with its own words.
  if (vm.memory_size_mb == 0 || vm.memory_size_mb >= 4) return true;
  wrapper_log("ERROR: Job file value of memory_size_mb is unusable: %f (a VM needs at least 4 MB).",
              vm.memory_size_mb);
  return false;
}

void check_job_numbers(VBOX_BASE& vm) {
  const VBOX_JOB defaults;
  keep_default_if_not_finite("memory_size_mb", vm.memory_size_mb, defaults.memory_size_mb);
  keep_default_if_not_finite("job_duration", vm.job_duration, defaults.job_duration);
  keep_default_if_not_finite("minimum_checkpoint_interval", vm.minimum_checkpoint_interval,
                             defaults.minimum_checkpoint_interval);
  keep_default_if_negative("job_duration", vm.job_duration, defaults.job_duration);
  // NaN was replaced above, so the two values differ only when the clamp changed something: -5
  // becomes 0, and 3000000000 becomes 2147483647.
  const double interval = clamped_interval(vm.minimum_checkpoint_interval);
  if (interval != vm.minimum_checkpoint_interval) {
    wrapper_log(
        "ERROR: Job file value of minimum_checkpoint_interval (%f) is outside 0 to %.0f "
        "seconds; using %.0f.",
        vm.minimum_checkpoint_interval, kLongestInterval, interval);
    vm.minimum_checkpoint_interval = interval;
  }
  check_port("pf_host_port", vm.pf_host_port);
  check_port("pf_guest_port", vm.pf_guest_port);
}

void check_job_file_names(VBOX_BASE& vm) {
  const struct {
    const char* key;
    std::string* value;
  } scalars[] = {{"completion_trigger_file", &vm.completion_trigger_file},
                 {"temporary_exit_trigger_file", &vm.temporary_exit_trigger_file},
                 {"fraction_done_filename", &vm.fraction_done_filename}};
  for (const auto& s : scalars) {
    // An empty name means that the job does not use the file, so it is not checked or logged;
    // clearing an unsafe name puts it in that same state.
    if (!s.value->empty() && !check_job_file_name(s.key, *s.value)) s.value->clear();
  }
  auto drop_unsafe = [](const char* key, std::vector<std::string>& names) {
    std::vector<std::string> kept;
    for (const std::string& name : names) {
      if (check_job_file_name(key, name)) kept.push_back(name);
    }
    names.swap(kept);
  };
  drop_unsafe("copy_to_shared", vm.copy_to_shared);
  drop_unsafe("trickle_trigger_file", vm.trickle_trigger_files);
  std::vector<INTERMEDIATE_UPLOAD> uploads;
  for (const INTERMEDIATE_UPLOAD& u : vm.intermediate_upload_files) {
    if (check_job_file_name("intermediate_upload_file", u.file_name)) uploads.push_back(u);
  }
  vm.intermediate_upload_files.swap(uploads);
}

// The relative name is made absolute, so the result does not depend on later changes of the
// working directory.
std::string scratch_directory(const APP_INIT_DATA& init_data) {
  if (init_data.project_dir[0]) return std::string(init_data.project_dir) + "/scratch";
  char slot[PATH_BUFFER_SIZE];
  to_absolute_path("scratch", slot);
  return slot;
}

void prepare_directories(VBOX_BASE& vm) {
  // Without the shared directory the scratch directory is not made either, and no file is copied.
  if (!vm.enable_shared_directory) return;
  prepare_directory("shared", "ERROR: 'shared' exists but is not a directory.",
                    "ERROR: couldn't create shared directory: %s.");
  prepare_directory(vm.scratch_dir.c_str(), "ERROR: 'scratch' exists but is not a directory.",
                    "ERROR: couldn't create scratch directory: %s.");
  for (const std::string& name : vm.copy_to_shared) {
    if (!check_job_file_name("copy_to_shared", name)) continue;
    // The guest owns shared/: the copy goes in beside whatever it planted
    // there, never through a link of its making.
    int rc = copy_into_guest_file(name, name);
    // Tested before the general failure branch, so a file that is already there is passed over
    // without being logged as an error or a copy.
    if (rc == GUEST_FILE_PRESENT) continue;
    if (rc) {
      wrapper_log("Failed to copy '%s' to the shared directory.", log_safe(name).c_str());
    } else {
      wrapper_log("Successfully copied '%s' to the shared directory.", log_safe(name).c_str());
    }
  }
}

void name_vm(VBOX_BASE& vm, const APP_INIT_DATA& init_data, bool standalone, int vmimage) {
  vm.master_name = "tavix_";
  vm.disk_image_file = "vm_image.vdi";
  if (standalone) {
    vm.master_name += "standalone";
    vm.master_description = "standalone";
    if (vm.enable_floppyio) vm.floppy_image_file = "vm_floppy.img";
    return;
  }
  // Hashing gives a short name of fixed length that is the same each time the same result starts,
  // so a restart arrives at the same VM name.
  vm.master_name += md5_string(init_data.result_name).substr(0, 16);
  vm.master_description = init_data.result_name;
  // Image number 2 gives vm_image_2.vdi; 0 keeps the plain vm_image.vdi.
  if (vmimage) vm.disk_image_file = format_name("%s_%d.%s", "vm_image", vmimage, "vdi");
  if (vm.enable_floppyio) {
    vm.floppy_image_file = format_name("%s_%d.%s", "vm_floppy", init_data.slot, "img");
  }
}

void choose_cpu_count(VBOX_BASE& vm, const APP_INIT_DATA& init_data, double nthreads) {
  vm.cpu_count_text = "1";
  if (!(init_data.ncpus > 1 || nthreads > 1)) return;
  // Fractions round up: --nthreads 2.5 gives 3 CPUs even when ncpus is 8, and with no option an
  // ncpus of 1.5 gives 2.
  double n = ceil(nthreads != 0 ? nthreads : init_data.ncpus);
  // The option wins whenever given, also below 1; a count must be >= 1.
  if (!(n >= 1)) n = 1;
  // The cap also keeps the conversion to int below in range, which a huge or infinite count would
  // not be.
  if (n > 1024) n = 1024;
  char text[32];
  snprintf(text, sizeof(text), "%d", static_cast<int>(n));
  vm.cpu_count_text = text;
}

void choose_memory(VBOX_BASE& vm, double memory_size_mb) {
  // 0 means that the option was not given, so the job file's size stays. A negative size does get
  // through and is left for usable_memory_size to refuse.
  if (memory_size_mb == 0 || !isfinite(memory_size_mb)) return;
  vm.memory_size_mb = ceil(memory_size_mb);
}

void restore_checkpoint(DRIVER_STATE& st, VBOX_BASE& vm) {
  VBOX_CHECKPOINT& c = st.checkpoint;
  c.parse();
  // Written as a negated range so that NaN, which fails each comparison, is refused as well. One
  // bad time discards both.
  if (!(c.elapsed_time >= 0 && c.elapsed_time <= kTenYears) ||
      !(c.cpu_time >= 0 && c.cpu_time <= kTenYears)) {
    wrapper_log("ERROR: Ignoring checkpoint with unusable times (elapsed %f, CPU %f).",
                c.elapsed_time, c.cpu_time);
    c.clear();
  }
  // A bad port becomes 0 by itself and does not cost the job its restored times.
  check_port("webapi_port of the checkpoint", c.webapi_port);
  check_port("remote_desktop_port of the checkpoint", c.remote_desktop_port);
  st.elapsed_time = st.checkpoint_elapsed_time = c.elapsed_time;
  // restored_cpu_time stays as the base to which the running VM's own CPU time is added, so the
  // total carries on across restarts.
  st.cpu_time = st.restored_cpu_time = st.checkpoint_cpu_time = c.cpu_time;
  // A fixed pf_host_port of the job survives a checkpoint that has none.
  if (c.webapi_port) vm.pf_host_port = c.webapi_port;
  // Unlike the web port, this one is overwritten even when the checkpoint holds 0.
  vm.remote_desktop_port = c.remote_desktop_port;
}
