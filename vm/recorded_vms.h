// The record of guestkeeper's VMs, kept outside every slot: one entry per
// VM that a guestkeeper on this host created and has not cleaned up yet.
// A client that kills guestkeeper at its time limit, or abandons a job and
// empties its slot, leaves the VM running with nobody to stop it; the
// hypervisor then lists it only as "<inaccessible>" {uuid}, with no name to
// match. The next guestkeeper to start finds it here (orphan_sweep.cc).
//
// The file, "<hypervisor home>/guestkeeper_vms.json", is one JSON object:
//   "vms": [ENTRY...]   at most MAX_RECORDED_VMS entries, each an object:
//     "controller"  "virtualbox" or "qemu": which controller made the VM
//     "id"          VirtualBox: the VM's UUID; QEMU: the VM's name
//     "name"        the VM's name ("tavix_...")
//     "slot"        the absolute slot directory; the VM's folder is slot/name
//     "media"       VirtualBox: [[KIND, PATH]...] the media to close
//     "pid", "start_epoch", "qmp_argument"
//                   QEMU: the process (0 before it started), its start time
//                   (real seconds, as /proc counts it) and the text one of
//                   its arguments holds ("unix:NAME/qmp.sock,"): what a sweep
//                   checks before it signals the process
//     "sweeper_pid", "sweeper_start_epoch"
//                   the guestkeeper removing the VM now (absent: none)
// Every change reads, edits and replaces the file crash-safely while
// holding an exclusive flock of "<home>/guestkeeper_vms.lock" (a file that
// is never deleted, so no holder can lose its lock to a new file). A file
// that cannot be parsed is logged and taken as empty.
//
// Threads: the driver's main thread; processes share the file through the
// lock.
#ifndef VM_RECORDED_VMS_H_
#define VM_RECORDED_VMS_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

constexpr size_t MAX_RECORDED_VMS = 256;
constexpr const char RECORDED_VIRTUALBOX[] = "virtualbox";
constexpr const char RECORDED_QEMU[] = "qemu";

struct RECORDED_VM {
  std::string controller;
  std::string id;
  std::string name;
  std::string slot;
  std::vector<std::pair<std::string, std::string>> media;  // kind, path
  int pid = 0;
  double start_epoch = 0;
  std::string qmp_argument;
  int sweeper_pid = 0;
  double sweeper_start_epoch = 0;

  // The folder the VM's configuration lives in (slot/name).
  std::string folder() const { return slot + "/" + name; }
};

// Under the lock: reads the entries, calls edit on them and, when edit
// returns true, writes them back. 0, or the code of the failed lock or
// write (logged; nothing is written then). More than MAX_RECORDED_VMS
// entries after edit: nothing is written, E_BUFFER_OVERFLOW (logged).
int edit_recorded_vms(const std::string& home,
                      const std::function<bool(std::vector<RECORDED_VM>&)>& edit);

// Adds vm, or replaces the entry of the same controller and id.
// E_INVALID_PARAMETER (logged, nothing changed) when a text of vm is not
// UTF-8 (a slot's path may be any bytes).
int record_vm(const std::string& home, const RECORDED_VM& vm);

// Removes every entry for which match is true.
int forget_vms(const std::string& home, const std::function<bool(const RECORDED_VM&)>& match);

// The path of the record in home.
std::string recorded_vms_path(const std::string& home);

#endif  // VM_RECORDED_VMS_H_
