// The start-up sweep of orphaned VMs: every VM in the record of
// guestkeeper's VMs (recorded_vms.h) whose folder is gone is stopped and
// removed, so a VM whose job was abandoned does not run for ever.
//
// What counts as gone, and so may be touched: the slot directory is gone,
// or the VM's folder in it is and no other live process holds the slot's
// lock (a client empties a slot before it reuses it; a guestkeeper holding
// the lock may be rebuilding its VM there this very moment). A VM whose
// folder exists belongs to a job that runs, is paused or waits for its
// restart: it is never touched. Nothing here reads a name or text that a
// guest can write: the record is guestkeeper's own, outside every slot,
// and the hypervisor is addressed by the recorded UUID or process.
//
// Concurrent starts: an orphan is claimed under the record's lock (the
// claimant's process id and start time) before it is touched, so of many
// guestkeepers starting at once exactly one removes it; a claim whose
// process has ended counts for nothing.
#include "vm/orphan_sweep.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/log_text.h"
#include "lib/proc_identity.h"
#include "lib/wrapper_log.h"
#include "vm/recorded_vms.h"
#include "vm/vbox_base.h"

namespace {

// Seconds (of the job's clock) a QEMU process gets to end after SIGTERM,
// then after SIGKILL.
constexpr double kTermWaitSeconds = 10;
constexpr double kKillWaitSeconds = 5;

// The kernel's start times are whole clock ticks after a boot time given
// in whole seconds: the same process reads the same value, another one
// started at that pid since reads a later one.
constexpr double kStartTimeSlack = 0.5;

// The slot's runtime lock (the client's slot lock file), held by a live
// guestkeeper. Never asked about this process's own slot: closing any
// descriptor of a file drops this process's locks on it.
bool slot_lock_held(const std::string& slot) {
  const std::string path = slot + "/tavix_lockfile";
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct flock probe;
  memset(&probe, 0, sizeof(probe));
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const bool held = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  close(fd);
  return held;
}

bool folder_gone(const RECORDED_VM& vm, const std::string& own_slot) {
  if (!is_directory_following_links(vm.slot.c_str())) return true;
  if (is_directory_following_links(vm.folder().c_str())) return false;
  return vm.slot == own_slot || !slot_lock_held(vm.slot);
}

bool same_process(int pid, double start_epoch, const PROCESS_IDENTITY& id) {
  return pid > 0 && fabs(id.start_epoch - start_epoch) < kStartTimeSlack && id.owner == getuid();
}

bool claimed_by_live_sweeper(const RECORDED_VM& vm) {
  PROCESS_IDENTITY id;
  return vm.sweeper_pid > 0 && read_process_identity(vm.sweeper_pid, id) &&
         same_process(vm.sweeper_pid, vm.sweeper_start_epoch, id);
}

bool same_vm(const RECORDED_VM& a, const RECORDED_VM& b) {
  return a.controller == b.controller && a.id == b.id;
}

// A process id whose signals reach only the process it was opened on,
// however soon the id is reused; -1 where the kernel has none (then kill).
int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

int send_signal(int pidfd, int pid, int signal) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0)
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
#endif
  (void)pidfd;
  return kill(pid, signal);
}

// Waits up to seconds for the recorded process to be gone.
bool ended_within(const RECORDED_VM& vm, double seconds) {
  const double deadline = monotonic_seconds() + seconds;
  for (;;) {
    if (!is_recorded_qemu_process(vm)) return true;
    if (monotonic_seconds() >= deadline) return false;
    sleep_seconds(0.1);
  }
}

}  // namespace

bool is_recorded_qemu_process(const RECORDED_VM& vm) {
  PROCESS_IDENTITY id;
  if (vm.pid <= 0 || vm.qmp_argument.empty() || !read_process_identity(vm.pid, id) ||
      !same_process(vm.pid, vm.start_epoch, id)) {
    return false;
  }
  for (const std::string& a : id.arguments) {
    if (a.find(vm.qmp_argument) != std::string::npos) return true;
  }
  return false;
}

bool stop_orphaned_qemu(const RECORDED_VM& vm, std::string& done) {
  if (vm.pid <= 0) {
    done = "it never ran";
    return true;
  }
  // Opened before the identity is checked: a process that passes the check
  // is the one the descriptor names.
  const int pidfd = open_pidfd(vm.pid);
  const std::string process = "its QEMU process " + std::to_string(vm.pid);
  bool stopped = true;
  if (!is_recorded_qemu_process(vm)) {
    done = process + " had ended";
  } else {
    bool ended = send_signal(pidfd, vm.pid, SIGTERM) == 0 && ended_within(vm, kTermWaitSeconds);
    // Checked again: the id may have been given to another process since.
    if (!ended && is_recorded_qemu_process(vm)) {
      ended = send_signal(pidfd, vm.pid, SIGKILL) == 0 && ended_within(vm, kKillWaitSeconds);
    }
    stopped = ended || !is_recorded_qemu_process(vm);
    done = process + (stopped ? " stopped" : " did not end");
  }
  if (pidfd >= 0) close(pidfd);
  return stopped;
}

int VBOX_BASE::orphan_registration(const RECORDED_VM& vm) {
  std::string output;
  vbm("showvminfo \"{}\" --machinereadable ", {vm.id}, output, "orphan state", false, false);
  // Only the hypervisor's own "not found" proves the VM gone: an empty or
  // garbled answer must not make a running orphan's entry disappear.
  if (output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos) return E_NOT_FOUND;
  // Registered, inaccessible (name="<inaccessible>") or not; its own UUID
  // line, never its name, is read.
  if (output.find("\nUUID=\"" + vm.id + "\"\n") != std::string::npos) return 0;
  return E_EXEC;
}

bool VBOX_BASE::remove_orphaned_virtualbox_vm(const RECORDED_VM& vm, bool registered,
                                              std::string& done) {
  std::string output;
  if (registered) {
    // Fails harmlessly when the VM is not running.
    vbm("controlvm \"{}\" poweroff ", {vm.id}, output, "orphan poweroff", false, false);
    int rc = vbm("unregistervm \"{}\" --delete ", {vm.id}, output, "orphan delete", false, false);
    if (rc) rc = vbm("unregistervm \"{}\" ", {vm.id}, output, "orphan unregister", false, false);
    if (rc) {
      done = "unregistervm " + vm.id + " failed (" + std::to_string(rc) + ")";
      return false;
    }
  }
  for (const auto& medium : vm.media) {
    // Closed, not deleted: the files went with the slot.
    static const char* const kClose[][2] = {{"disk", "closemedium disk \"{}\" "},
                                            {"dvd", "closemedium dvd \"{}\" "},
                                            {"floppy", "closemedium floppy \"{}\" "}};
    for (const auto& close : kClose) {
      if (medium.first == close[0]) {
        vbm(close[1], {medium.second}, output, "orphan media", false, false);
      }
    }
  }
  done = registered ? "powered off, deregistered, its media closed"
                    : "no longer registered, its media closed";
  return true;
}

void VBOX_BASE::sweep_orphaned_vms() {
  if (hypervisor_home.empty()) return;
  PROCESS_IDENTITY self;
  if (!read_process_identity(getpid(), self)) return;
  const std::string own_slot = slot_path();
  const bool virtualbox = strcmp(controller_kind(), RECORDED_VIRTUALBOX) == 0;
  std::vector<RECORDED_VM> claimed;
  int rc = edit_recorded_vms(hypervisor_home, [&](std::vector<RECORDED_VM>& entries) {
    for (RECORDED_VM& vm : entries) {
      // A VirtualBox VM needs VBoxManage, which only its own controller
      // has set up; a QEMU process can be stopped from any job.
      const bool removable =
          vm.controller == RECORDED_QEMU || (virtualbox && vm.controller == RECORDED_VIRTUALBOX);
      if (!removable || claimed_by_live_sweeper(vm) || !folder_gone(vm, own_slot)) continue;
      vm.sweeper_pid = getpid();
      vm.sweeper_start_epoch = self.start_epoch;
      claimed.push_back(vm);
    }
    return !claimed.empty();
  });
  if (rc || claimed.empty()) return;

  for (const RECORDED_VM& vm : claimed) {
    std::string done = "the hypervisor did not say whether it is registered";
    bool removed = false;
    if (vm.controller == RECORDED_QEMU) {
      removed = stop_orphaned_qemu(vm, done);
    } else {
      const int registration = orphan_registration(vm);
      if (registration != E_EXEC) {
        removed = remove_orphaned_virtualbox_vm(vm, registration == 0, done);
      }
    }
    const std::string name = log_safe(vm.name), id = log_safe(vm.id),
                      folder = log_safe(vm.folder());
    if (removed) {
      wrapper_log("Removed orphaned VM %s (%s %s) whose folder %s is gone: %s.", name.c_str(),
                  vm.controller.c_str(), id.c_str(), folder.c_str(), log_safe(done).c_str());
      forget_vms(hypervisor_home, [&vm](const RECORDED_VM& e) {
        return same_vm(e, vm) && e.sweeper_pid == getpid();
      });
    } else {
      wrapper_log(
          "WARNING: Could not remove orphaned VM %s (%s %s) whose folder %s is gone: %s; trying "
          "again at the next start.",
          name.c_str(), vm.controller.c_str(), id.c_str(), folder.c_str(), log_safe(done).c_str());
      edit_recorded_vms(hypervisor_home, [&vm](std::vector<RECORDED_VM>& entries) {
        for (RECORDED_VM& e : entries) {
          if (same_vm(e, vm) && e.sweeper_pid == getpid()) e.sweeper_pid = 0;
        }
        return true;
      });
    }
  }
}

const char* VBOX_BASE::controller_kind() const { return RECORDED_VIRTUALBOX; }

void VBOX_BASE::record_this_vm(RECORDED_VM vm) {
  if (hypervisor_home.empty() || !make_floppy_image) return;
  vm.controller = controller_kind();
  vm.slot = slot_path();
  if (vm.slot.empty()) return;
  record_vm(hypervisor_home, vm);
}

void VBOX_BASE::forget_recorded_vms(const std::function<bool(const RECORDED_VM&)>& match) {
  if (hypervisor_home.empty() || !make_floppy_image) return;
  const std::string kind = controller_kind();
  forget_vms(hypervisor_home,
             [&](const RECORDED_VM& vm) { return vm.controller == kind && match(vm); });
}
