// The QEMU controller: the job's VM as a qemu-system-x86_64 process that
// guestkeeper starts in a session of its own (so that, like a VirtualBox
// VM, it outlives a killed guestkeeper) and drives through QMP on a unix
// socket in the slot. The driver sees only VBOX_BASE.
//
// What stands for VirtualBox's notions:
//  - registered VM: the record NAME/qemu_vm.json (qemu_record.h), made by
//    create_vm with the command line start runs;
//  - the VM's disk: NAME/disk.qcow2, holding the guest's writes and the
//    snapshots. A VDI or VMDK job disk is converted into it once (QEMU
//    cannot snapshot a VM with a VDI node, even a read-only base); a qcow2
//    or raw job disk is its read-only base;
//  - the VM log: QEMU's own output, NAME/Logs/qemu.log; the start-up log:
//    the guest's serial console, NAME/Logs/serial.log;
//  - saved state: there is none apart from snapshots. stop powers off (the
//    driver takes a snapshot just before), and a restart loads the newest
//    snapshot;
//  - the floppy channel: the image is written as under VirtualBox, with no
//    medium change announced after it. A medium change while the guest's
//    floppy driver has a read in flight ("floppy0: disk removed during
//    i/o", Linux 6.1 under QEMU 7.2) leaves that read, and every later one,
//    waiting for ever; the guest kit reads past the driver's cache without
//    it (guest/README.md).
//
// Threads: only the driver's main thread uses a controller.
#ifndef QEMU_QEMU_VM_H_
#define QEMU_QEMU_VM_H_

#include <string>
#include <vector>

#include "qemu/cpu_cgroup.h"
#include "qemu/qemu_files.h"
#include "qemu/qemu_host.h"
#include "qemu/qmp_client.h"
#include "vm/recorded_vms.h"
#include "vm/vbox_base.h"

namespace qemu {

class QEMU_VM : public VBOX_BASE {
 public:
  QEMU_VM();
  ~QEMU_VM() override;

  int initialize() override;
  int create_vm() override;
  int register_vm() override;
  int deregister_vm(bool delete_media) override;
  int remove_stale_vm() override;
  int poll(bool log_state) override;
  int start() override;
  int stop() override;
  int poweroff() override;
  int pause() override;
  int resume() override;
  // SNAPSHOT_POSTPONED (vbox_base.h), with the VM running again, when QEMU
  // refuses because the guest has a shared folder mounted.
  int create_snapshot(double elapsed_time) override;
  int delete_stale_snapshots(bool delete_all) override;
  // Checks that the disk holds a snapshot and has start load the newest.
  int restore_snapshot() override;
  int check_registration() override;
  bool has_machine_config() override;
  bool check_host_ready(std::string& reason) override;
  bool check_hdd_registration() override;
  bool has_extension_pack() override;
  bool is_out_of_memory() override;
  int find_guest_additions(std::string& iso_path) override;
  int find_default_interface(std::string& name) override;
  int network_bytes_sent(double& bytes) override;
  int network_bytes_received(double& bytes) override;
  int vm_process_id() override;
  int vm_exit_code(int& wait_status) override;
  double vm_cpu_time() override;
  int read_vboxsvc_log(std::string& out, bool tail, unsigned max_bytes) override;
  int read_vm_log(std::string& out, bool tail, unsigned max_bytes) override;
  int read_vm_startup_log(std::string& out, bool tail, unsigned max_bytes) override;
  int set_network_access(bool enabled) override;
  int set_cpu_usage(int percent) override;
  int set_network_usage(int kilobytes_per_second) override;
  int lower_vm_priority() override;
  int reset_vm_priority() override;
  const char* controller_kind() const override;

  // How long start waits for the first sign of life of a freshly booted
  // guest (a byte on its serial console, a new entry in shared/); KVM that
  // opens but cannot run a guest shows no other symptom. Real seconds (a
  // guest boots in real time whatever the clock scale); 0: start does not
  // wait (for tests whose QEMU boots no guest).
  double first_sign_of_life_seconds = 180;

  // The host files the controller reads to know what it can apply; only
  // tests point them elsewhere, to stand for a host without usable KVM or
  // without a writable control group.
  std::string kvm_device = kKvmDevice;
  std::string cgroup_mounts = CPU_CGROUP::kMountTable;

  // The command line create_vm made, as text ("" before).
  std::string planned_command_line() const;

 private:
  // The record's files for master_name.
  QEMU_FILES files() const { return qemu_files(master_name); }
  // The VM's control group (the same name in every run of the job).
  CPU_CGROUP cpu_group() const { return CPU_CGROUP("guestkeeper_" + master_name, cgroup_mounts); }
  // True when the process vm_process_pid (or the record's) is the QEMU of
  // this VM (its command line names this VM's QMP socket) and alive.
  bool qemu_running();
  // Connected to the running QEMU's QMP (connecting when needed).
  bool qmp_ready(double timeout = 10);
  // One QMP command; failures logged with item unless quiet.
  int qmp(const char* command, const nlohmann::json& arguments, nlohmann::json& reply,
          const char* item, bool quiet = false, double timeout = 30);
  // Runs a snapshot job to its end; 0 or E_EXEC with QEMU's reason.
  int run_snapshot_job(const char* command, const nlohmann::json& arguments, std::string& error);
  // Tags of the disk's snapshots, oldest first (from QMP when QEMU runs,
  // else from qemu-img); false when they cannot be read.
  bool list_snapshots(std::vector<std::string>& tags);
  int prepare_disk(const std::string& slot, std::string& format);
  // After QEMU ended: reap it if it is this process's child, note how it
  // ended, drop the connection and the socket.
  void note_qemu_gone();
  int end_qemu(const char* first_line, const char* failure_line);
  int wait_for_first_sign_of_life_after(int shared_entries);
  void write_qemu_log(const std::string& text);
  int save_record();
  // This VM's entry in the record of guestkeeper's VMs: its name, the
  // argument naming its QMP socket, and its process once started.
  RECORDED_VM recorded_entry() const;

  std::string qemu_program_;
  std::string qemu_img_program_;
  std::string accel_;
  std::vector<std::string> command_line_;
  std::string disk_format_;
  QMP_CLIENT qmp_;
  // The snapshot start loads before it lets the guest run ("": none).
  std::string restore_tag_;
  // The snapshot the VM was last saved to or restored from ("": none yet).
  std::string current_tag_;
  std::string last_logged_state_ = "poweroff";
  int child_pid_ = 0;  // QEMU when this process started it (to reap)
  int exit_status_ = 0;
  int cpu_limit_ = 100;
  bool cpu_limit_pending_ = false;
  bool memory_short_ = false;
  bool quit_requested_ = false;
  bool cpu_limited_ = false;  // a limit below 100% is in the group's files
  bool cpu_note_logged_ = false;
  bool network_limit_note_logged_ = false;
  bool byte_count_note_logged_ = false;
  bool panic_logged_ = false;
  bool postponed_ = false;  // the last snapshot was refused (SNAPSHOT_POSTPONED)
};

}  // namespace qemu

#endif  // QEMU_QEMU_VM_H_
