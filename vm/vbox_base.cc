// The controller's hypervisor-independent life cycle: bringing the VM from
// whatever condition it is in to started, tearing it down, and the floppy
// channel to the guest.
#include "vm/vbox_base.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/log_text.h"
#include "lib/net_util.h"
#include "lib/spawn_process.h"
#include "lib/wrapper_log.h"

namespace {

// run()'s answer when the client was lost or asked the job to quit: the
// driver turns it into a temporary exit.
constexpr int kClientWantsStop = -1000;

// In the slot while run() builds the VM: a VM registered beside it is one
// whose build was cut short (the process was killed half-way).
const char kBuildingMarker[] = "vbox_vm_building";

// A registration check without an answer is asked this many times more,
// a second apart, as the runner retries a failing command.
constexpr int kRegistrationCheckRetries = 5;

// Which file Logs/VBox.log is and how far it was written. The hypervisor
// begins a new VBox.log at every start (the old one moves to VBox.log.1),
// so a log whose stamp did not change across a failed start is older than
// that start: its markers tell about an earlier one.
struct VM_LOG_STAMP {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified = {0, 0};

  bool operator==(const VM_LOG_STAMP& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

VM_LOG_STAMP stamp_of(const std::string& path) {
  VM_LOG_STAMP s;
  struct stat sb;
  if (stat(path.c_str(), &sb) != 0) return s;
  s.exists = true;
  s.device = sb.st_dev;
  s.inode = sb.st_ino;
  s.size = sb.st_size;
  s.modified = sb.st_mtim;
  return s;
}

int make_build_marker(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    wrapper_log("ERROR: Cannot create the build marker: %s", sys_error_text("open", path).c_str());
    return E_FOPEN;
  }
  if (close(fd) != 0) {
    wrapper_log("ERROR: Cannot create the build marker: %s", sys_error_text("close", path).c_str());
    return E_FWRITE;
  }
  return 0;
}

int remove_build_marker(const std::string& path) {
  if (remove_file(path.c_str()) == 0) return 0;  // retried for a while
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  wrapper_log("ERROR: Cannot remove the build marker: %s", sys_error_text("unlink", path).c_str());
  return E_UNLINK;
}

}  // namespace

VBOX_BASE::VBOX_BASE()
    : last_guest_log_time{0, 0, 0, 0},
      peak_cpu_time(0),
      is_paused(false),
      network_disabled(false),
      is_online(false),
      is_saving(false),
      is_restoring(false),
      is_crashed(false),
      is_started(false),
      register_only_mode(false),
      remote_desktop_port(0),
      run_headless(true),
      vm_process_pid(0),
      is_saved(false),
      is_state_known(true),
      run_failed_step(RUN_STEP_NONE),
      start_wrote_vm_log(false),
      runner(&default_vbm_runner()),
      allocate_port(allocate_loopback_port) {}

VBOX_BASE::~VBOX_BASE() = default;

int VBOX_BASE::check_registration_until_answered() {
  int rc = check_registration();
  for (int retry = 0; retry < kRegistrationCheckRetries && rc != 0 && rc != E_NOT_FOUND; ++retry) {
    vbm_retry_sleep(1);
    rc = check_registration();
  }
  return rc;
}

int VBOX_BASE::run(bool restore) {
  run_failed_step = RUN_STEP_NONE;
  start_wrote_vm_log = false;
  auto failed = [this](RUN_STEP step, int code) {
    run_failed_step = step;
    return code;
  };
  const std::string building = slot_path() + "/" + kBuildingMarker;
  // Anything but "registered" or "not found" is no answer: going on as if
  // the VM were registered would skip its creation and fail the start.
  int rc = check_registration_until_answered();
  if (rc != 0 && rc != E_NOT_FOUND) return failed(RUN_STEP_REGISTRATION_CHECK, rc);
  if (rc == 0 && path_exists(building.c_str())) {
    // An unfinished VM lacks its floppy, shared folders or bandwidth group,
    // and its guest would wait for ever: build it again, keeping the media.
    // It never started, so it holds no state to lose.
    wrapper_log("Removing the VM left unfinished by an earlier start.");
    machine_name = master_name;
    deregister_vm(false);
    rc = E_NOT_FOUND;
  }
  if (rc == E_NOT_FOUND) {
    if (has_machine_config()) {
      rc = register_vm();
      if (rc) return failed(RUN_STEP_REGISTER, rc);
    } else {
      if (check_hdd_registration()) {
        rc = remove_stale_vm();
        if (rc) return failed(RUN_STEP_REMOVE_STALE_VM, rc);
      }
      // Without its disk the VM would be half built before attaching it
      // fails, six times over; the job cannot start, so say why at once.
      rc = check_disk_images();
      if (rc) return failed(RUN_STEP_CREATE, rc);
      // Without the marker a build cut short would pass for a finished VM.
      rc = make_build_marker(building);
      if (rc) return failed(RUN_STEP_CREATE, rc);
      rc = create_vm();
      if (rc) return failed(RUN_STEP_CREATE, rc);
      // A marker left behind would make the next start take this finished
      // VM for an unfinished one and remove it with its snapshots: better
      // to end now, while it holds nothing.
      rc = remove_build_marker(building);
      if (rc) return failed(RUN_STEP_CREATE, rc);
    }
  }
  if (register_only_mode) return failed(RUN_STEP_REGISTER_ONLY, E_FOPEN);

  machine_name = master_name;
  poll(false);
  if (is_online && poweroff() != 0) return failed(RUN_STEP_POWEROFF, E_PROCESS_NOT_EXITED);
  if (is_saved) {
    // Saved by this job on its way out, or by another application (a host
    // that saves its VMs when it shuts down): the guest goes on from there.
    wrapper_log("Resuming VM from its saved state.");
  } else if (restore) {
    rc = restore_snapshot();
    if (rc) return failed(RUN_STEP_RESTORE, rc);
  }
  if (network_limit_at_start >= 0 && !version_newer_than(4, 2, 0) &&
      (network_limit_at_start != 0 || network_limit_in_force())) {
    // Its result is the runner's to log: a limit not set does not stop
    // the job.
    set_network_usage(network_limit_at_start);
  }
  if (client_wants_stop && client_wants_stop()) {
    return failed(RUN_STEP_CLIENT_STOPPED, kClientWantsStop);
  }
  const std::string vm_log = slot_path() + "/" + master_name + "/Logs/VBox.log";
  const VM_LOG_STAMP before = stamp_of(vm_log);
  rc = start();
  if (rc) {
    const VM_LOG_STAMP after = stamp_of(vm_log);
    start_wrote_vm_log = after.exists && !(after == before);
    return failed(RUN_STEP_START, rc);
  }
  return 0;
}

void VBOX_BASE::cleanup() {
  // poweroff also ends a VM whose process outlived its running states
  // (guru meditation), so no VM process is left behind.
  poweroff();
  deregister_vm(true);
  sleep_seconds(5);
}

void VBOX_BASE::status_report_hook() {}

bool VBOX_BASE::network_limit_in_force() { return applied_network_limit != 0; }

bool VBOX_BASE::has_machine_config() {
  std::string path = slot_path() + "/" + master_name + "/" + master_name + ".vbox";
  return path_exists(path.c_str());
}

void VBOX_BASE::open_existing_floppy() {
  if (!enable_floppyio || floppy || floppy_image_file.empty()) return;
  // After a restart the VM is registered already and create_vm, which makes
  // the channel, does not run; without this the guest would wait for its
  // init data for ever.
  std::string image = slot_path() + "/" + floppy_image_file;
  if (!path_exists(image.c_str()) || !has_machine_config()) return;
  floppy.reset(new FloppyIONS::FloppyIO(floppy_image_file,
                                        FloppyIONS::F_NOCREATE | FloppyIONS::F_KEEP_CONTENTS));
}

int VBOX_BASE::make_floppy_channel() {
  if (!make_floppy_image) return 0;
  floppy.reset(new FloppyIONS::FloppyIO(floppy_image_file));
  if (floppy->is_ready()) return 0;
  wrapper_log("Creating virtual floppy image failed.");
  wrapper_log("Error Code '%d' Error Message '%s'", floppy->last_error_code,
              log_safe(floppy->last_error_text).c_str());
  return E_FWRITE;
}

int VBOX_BASE::write_floppy(const std::string& text) {
  open_existing_floppy();
  if (!enable_floppyio || !floppy) return 1;
  floppy->send_text(std::string(text));
  return 0;
}

int VBOX_BASE::read_floppy(std::string& out) {
  open_existing_floppy();
  if (!enable_floppyio || !floppy) return 1;
  out = floppy->receive_text();
  return 0;
}

int VBOX_BASE::platform_launch() { return E_EXEC; }

int VBOX_BASE::launch_vm_process() {
  std::vector<std::string> argv = {run_headless ? "VboxHeadless.exe" : "VirtualBox.exe",
                                   "--startvm", machine_name};
  if (run_headless) {
    argv.push_back("--vrde");
    argv.push_back("config");
  } else {
    argv.push_back("--no-startvm-errormsgbox");
  }
  SPAWN_OPTIONS options;
  options.search_path = true;
  SPAWNED_CHILD child;
  int error_number = 0;
  int rc = spawn_process(argv, options, child, error_number);
  if (rc == 0) {
    vm_process_pid = child.pid;
  } else {
    wrapper_log("Status Report: Launching virtualbox/vboxheadless failed!.");
    wrapper_log("        Error: %s (%d)", strerror(error_number), error_number);
  }
  std::string command;
  for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
  vbm_trace(command, "", rc);
  return rc;
}
