// The stand-in hypervisor's persistent state: the registry of one
// hypervisor home (registered machines and media) and each machine's
// settings file "{basefolder}/{name}/{name}.vbox".
//
// File formats (one record per line, fields separated by tabs, each field
// backslash-escaped with emu::escape):
//   {home}/emu-registry.txt   "emu-registry-v1", then
//       svcstart <real seconds>          when VBoxSVC.log was opened
//       machine  <absolute .vbox path> <uuid> <VM process id>
//                                        one per registered machine
//       medium   <disk|dvd|floppy> <uuid> <absolute path>
//   {name}.vbox               "emu-machine-v1", then one record per setting
//       (see Machine below and machine_to_text()).
// Every change happens under an exclusive flock of {home}/emu-registry.lock,
// held by a Session for its whole life, so several VBoxManage processes and
// VM processes can share one home. A Session also removes the temporary
// files ("NAME.tmpPID") that a writer killed mid-write left behind.
#ifndef EMULATOR_HYPERVISOR_REGISTRY_H_
#define EMULATOR_HYPERVISOR_REGISTRY_H_

#include <map>
#include <string>
#include <vector>

namespace emu {

struct Controller {
  std::string name, bus, model;  // bus as given to --add (ide, sata, floppy...)
  int ports = 0;
  bool hostiocache = true;
};

struct Attachment {
  std::string controller;
  int port = 0, device = 0;
  std::string type;    // hdd, dvddrive, fdd
  std::string medium;  // absolute path, or "emptydrive"
};

struct SharedFolder {
  std::string name, path;
};

struct BandwidthGroup {
  std::string name, type;  // type: Network or Disk
  long long limit = 0;     // bytes per second
};

struct Snapshot {
  std::string uuid, name, parent, description;
  double time = 0;
  bool online = false;  // has a saved guest state (taken while running)
};

struct Machine {
  std::string uuid, name, cfg_file, ostype, description;
  std::map<std::string, std::string> props;  // modifyvm settings by option name
  std::vector<std::string> natpf;
  std::vector<Controller> controllers;
  std::vector<Attachment> attachments;
  std::vector<SharedFolder> shared_folders;
  std::vector<BandwidthGroup> bw_groups;
  std::vector<Snapshot> snapshots;
  std::string current_snapshot;
  std::string state = "poweroff";  // short state names as showvminfo prints them
  double state_time = 0;
  std::string state_file;    // saved guest state while "saved"
  int pid = 0;               // VM process while one runs
  long long gen = 0;         // bumped on every change the VM process must see
  bool stuck = false;        // the VM process ignores state requests
  std::string start_result;  // "", "ok" or "fail" (written by the VM process)
  std::string start_marker;  // the VERR_ marker of a failed power-up
  double vm_start = 0;       // real time the VM process opened VBox.log
  // A power-up failure seen only at the late_fail_queries-th state query
  // after the start (0: none pending), with its VERR_ marker.
  int late_fail_queries = 0;
  std::string late_fail_marker;

  std::string dir() const;
  std::string prop(const std::string& key, const std::string& def = "") const;
  // The live guest state file of the VM process.
  std::string guest_state_path() const { return dir() + "/emu-guest.state"; }
  Snapshot* find_snapshot(const std::string& name_or_uuid);
};

struct Medium {
  std::string type, uuid, path;  // type: disk, dvd or floppy
};

// A registered machine whose settings file is gone (its folder deleted):
// the real service keeps it registered and lists it as "<inaccessible>"
// with its UUID, and its VM process runs on. Only poweroff and unregister
// by UUID reach it.
struct InaccessibleMachine {
  std::string cfg_file, uuid;
  int pid = 0;  // its VM process, 0 when none runs
};

std::string machine_to_text(const Machine& m);
bool machine_from_text(const std::string& text, Machine& m);
bool load_machine_file(const std::string& path, Machine& m);
// The hypervisor home: VBOX_USER_HOME, else $HOME/.VirtualBox.
std::string hypervisor_home();
// Removes the "*.tmpPID" files in `dir` whose writer process is gone.
void remove_stale_temporaries(const std::string& dir);

// A locked view of one home. Construction creates the home if needed and
// blocks until the lock is held; the destructor releases it.
class Session {
 public:
  explicit Session(const std::string& home);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return lock_fd_ >= 0; }
  // Re-reads everything from disk (after the lock was released and taken).
  void load();
  // Writes the registry and every loaded machine file; false on failure.
  bool save();
  // Drops the lock (for waits on the VM process) and takes it again.
  void unlock();
  void relock();

  const std::string& home() const { return home_; }
  // By name or UUID (braces allowed); null when none is registered.
  Machine* find(const std::string& name_or_uuid);
  // An inaccessible machine by UUID (braces allowed); null when none.
  InaccessibleMachine* find_inaccessible(const std::string& uuid);
  void remove_inaccessible(const std::string& uuid);
  Medium* find_medium(const std::string& path_or_uuid);
  // Machines that attach `path`, in registry order.
  std::vector<Machine*> users_of(const std::string& path);
  void remove_machine(const std::string& uuid);
  void remove_medium(const std::string& path);

  std::vector<Machine> machines;
  std::vector<InaccessibleMachine> inaccessible;
  std::vector<Medium> media;
  double svc_start = 0;

 private:
  std::string home_;
  int lock_fd_ = -1;
};

}  // namespace emu

#endif  // EMULATOR_HYPERVISOR_REGISTRY_H_
