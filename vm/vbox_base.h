// The VM controller: the one object through which the driver does
// everything to the job's virtual machine. Its base record is the job
// description, so every job key is a field of the controller. The
// operations are virtual so that the driver depends only on this interface
// (and its tests can script it); vboxmanage::VBOX_VM implements them with
// VBoxManage command lines.
//
// Threads: only the driver's main thread uses a controller.
#ifndef VM_VBOX_BASE_H_
#define VM_VBOX_BASE_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "floppyio/floppy_io.h"
#include "job/vbox_job.h"
#include "vm/command_runner.h"

struct APP_INIT_DATA;
struct RECORDED_VM;
struct SNAPSHOT_ENTRY;

// The step of run() that failed. A hypervisor code means different things
// at different steps (a lost service during the restore loses the VM's
// state; during the registration check it only loses the answer), so the
// driver's failure policy reads the code together with the step.
enum RUN_STEP {
  RUN_STEP_NONE,                // run() succeeded (or has not run)
  RUN_STEP_REGISTRATION_CHECK,  // no answer whether the VM is registered
  RUN_STEP_REGISTER,
  RUN_STEP_REMOVE_STALE_VM,
  RUN_STEP_CREATE,
  RUN_STEP_REGISTER_ONLY,  // stopped after registration, as asked
  RUN_STEP_POWEROFF,       // a VM of this name ran and could not be powered off
  RUN_STEP_RESTORE,
  RUN_STEP_CLIENT_STOPPED,  // the client was lost or asked to quit
  RUN_STEP_START,
};

// create_snapshot's result when the hypervisor cannot take a snapshot now
// but the VM is fine and runs on (QEMU while the guest has a shared folder
// mounted): nothing was taken and nothing failed. Positive, so that it is
// neither a program code nor a hypervisor status.
constexpr int SNAPSHOT_POSTPONED = 1;

class VBOX_BASE : public VBOX_JOB {
 public:
  VBOX_BASE();
  // Deletes the floppy channel if one was made.
  virtual ~VBOX_BASE();
  VBOX_BASE(const VBOX_BASE&) = delete;
  VBOX_BASE& operator=(const VBOX_BASE&) = delete;

  // Slots 2 to 53, in slot order. Codes are 0 or negative program codes or
  // hypervisor status codes read from the tool's output.
  virtual int initialize() = 0;
  virtual int create_vm() = 0;
  virtual int register_vm() = 0;
  virtual int deregister_vm(bool delete_media) = 0;
  virtual int remove_stale_vm() = 0;
  // Sets the five state flags, vm_state, is_saved and is_state_known from
  // the hypervisor's answer (0), or leaves them and gives E_EXEC when the
  // query failed or showed no state. Also refreshes vm_log_tail and copies
  // new guest log lines.
  virtual int poll(bool log_state) = 0;
  // 0 once the VM's new process id is known (vm_process_pid), the
  // command's code, or E_TIMEOUT when the VM log never names the process.
  virtual int start() = 0;
  // Both decide from a fresh poll. A VM still online after the command is
  // killed by its process id: 0 when it is gone, E_KILL when it could not
  // be signalled (also when its id is unknown). poweroff also ends a VM
  // stopped by a fatal error whose process still runs.
  virtual int stop() = 0;
  virtual int poweroff() = 0;
  virtual int pause() = 0;
  virtual int resume() = 0;
  // 0 once the snapshot is taken and seen in the listing that follows;
  // then the older tavix_ snapshots are deleted (a failed deletion is only
  // logged, unless deletions failed at three checkpoints in a row: then
  // its code). SNAPSHOT_POSTPONED when none can be taken for now (the VM
  // running as before). The take's code leaves the VM paused; E_NOT_FOUND
  // when the new snapshot is not listed. A VM that was paused already is
  // neither paused nor resumed here.
  virtual int create_snapshot(double elapsed_time) = 0;
  virtual int delete_stale_snapshots(bool delete_all) = 0;
  // 0 also when the VM has no snapshot to restore: then
  // restore_found_no_snapshot is set and the VM starts from its beginning.
  virtual int restore_snapshot() = 0;
  // Registers or creates the VM as needed, powers off one that runs
  // (E_PROCESS_NOT_EXITED when that fails), restores the current snapshot
  // when asked and starts it. A VM found saved is resumed from its saved
  // state instead of restored: the saved state is newer than any snapshot,
  // and a restore would discard it. E_FOPEN right after registration in
  // register-only mode; -1000 before the start when client_wants_stop.
  // A registration check without an answer (any failure but "not found")
  // is asked again, as the runner retries a failing command; when none
  // comes the check's code is returned. On failure run_failed_step names
  // the step and, for a failed start, start_wrote_vm_log tells whether the
  // VM log is the one that start began.
  virtual int run(bool restore_snapshot);
  // Powers the VM off (leaving no VM process), removes it and deletes its
  // media. Results are ignored.
  virtual void cleanup();
  virtual void report_hypervisor_logs(bool include_logs);
  virtual void status_report_hook();
  virtual void report_guest_log();
  // The guest lines of a VM log tail not reported yet (report_guest_log
  // reads the tail itself).
  void report_guest_lines(const std::string& log);
  // 0 when a VM of master_name is registered, E_NOT_FOUND when the
  // hypervisor says there is none, else the failure's code (E_EXEC for an
  // answer that says neither): no answer.
  virtual int check_registration() = 0;
  virtual bool check_host_ready(std::string& reason) = 0;
  virtual bool has_machine_config();
  virtual bool check_hdd_registration() = 0;
  virtual bool has_extension_pack() = 0;
  virtual bool is_hwaccel_disabled();
  virtual bool is_hwaccel_in_use();
  virtual bool is_hwaccel_unsupported();
  virtual bool is_powerup_failed();
  virtual bool is_out_of_memory();
  virtual bool is_guest_out_of_memory();
  virtual bool version_newer_than(int major, int minor, int release);
  virtual int find_guest_additions(std::string& iso_path) = 0;
  virtual bool slot_directory(std::string& dir);
  virtual int find_default_interface(std::string& name) = 0;
  virtual int network_bytes_sent(double& bytes) = 0;
  virtual int network_bytes_received(double& bytes) = 0;
  virtual int vm_process_id() = 0;
  virtual int vm_exit_code(int& wait_status) = 0;
  // CPU seconds of the VM process and its descendants; the highest value
  // seen so far, so it never decreases (peak_cpu_time).
  virtual double vm_cpu_time() = 0;
  // The four logs; a missing one leaves out unchanged (0, or E_NOT_FOUND
  // for the trace). With tail, at most max_bytes from the end, starting at
  // a line boundary when cut.
  virtual int read_vboxsvc_log(std::string& out, bool tail, unsigned max_bytes);
  virtual int read_vm_log(std::string& out, bool tail, unsigned max_bytes);
  virtual int read_trace_log(std::string& out, bool tail, unsigned max_bytes);
  virtual int read_vm_startup_log(std::string& out, bool tail, unsigned max_bytes);
  // Two tails of the VM log from one read (read_log_tails), for poll.
  int read_vm_log_tails(std::string& tail, unsigned tail_bytes, std::string& wide,
                        unsigned wide_bytes);
  // network_disabled follows the request whatever the result. An online
  // VM's link is switched through its console, a stopped VM's setting
  // through modifyvm.
  virtual int set_network_access(bool enabled) = 0;
  virtual int set_cpu_usage(int percent) = 0;
  // 0 lifts the limit. On success the limit is applied_network_limit.
  virtual int set_network_usage(int kilobytes_per_second) = 0;
  // True when a limit is on the VM's network: one this process set, or
  // one the VM's bandwidth group (its NIC speed on hosts not newer than
  // 4.2.0) still holds from an earlier run. Virtual so that the driver's
  // tests can script it.
  virtual bool network_limit_in_force();
  // 0 when the channel is enabled and open, else 1. A VM built by an
  // earlier run of the job has its existing image opened, contents kept.
  virtual int read_floppy(std::string& out);
  virtual int write_floppy(const std::string& text);
  // Nice value 10 (lower) or 0 (reset) for every thread of the VM process;
  // 0 when its id is unknown, -1 when a thread refused. An unprivileged
  // user cannot reset: that refusal is logged once and counts as done.
  virtual int lower_vm_priority() = 0;
  virtual int reset_vm_priority() = 0;
  // Always E_EXEC: this platform has no such launch.
  virtual int platform_launch();
  // Starts the front end for the VM directly (vm_process_pid); E_FORK or
  // E_EXEC, with the failure logged, when it cannot be started.
  virtual int launch_vm_process();

  // Which controller this is, as the record of guestkeeper's VMs names it
  // (recorded_vms.h): "virtualbox" here.
  virtual const char* controller_kind() const;
  // At start-up, once the job's own VM runs: every VM of the record whose
  // folder is gone is powered off and removed, one log line each
  // (orphan_sweep.cc). QEMU VMs are swept by every controller, VirtualBox
  // VMs by the VirtualBox controller. Failures are logged and left for the
  // next start; nothing is returned, as the job goes on regardless.
  void sweep_orphaned_vms();

  // Fields, in the order of the controller's data model.
  std::string hypervisor_home;
  std::string scratch_dir;
  std::string hypervisor_install_dir;
  std::string guest_additions_iso;
  std::string hypervisor_version;
  std::string hypervisor_banner;
  std::unique_ptr<FloppyIONS::FloppyIO> floppy;
  std::string vm_log_tail;
  int last_guest_log_time[4];
  std::string master_name;
  std::string master_description;
  std::string machine_name;
  std::string cpu_count_text;
  std::string disk_image_file;
  std::string iso_image_file;
  std::string cache_disk_file;
  std::string floppy_image_file;
  double peak_cpu_time;
  bool is_paused;
  bool network_disabled;
  bool is_online;
  bool is_saving;
  bool is_restoring;
  bool is_crashed;
  bool is_started;
  bool register_only_mode;
  int remote_desktop_port;
  bool run_headless;
  int vm_process_pid;

  // Beyond the five flags, what the last successful poll found: the state
  // as the hypervisor named it, whether it is "saved" (the VM process is
  // gone, its state kept in a file that the next start resumes), and
  // whether it is a state the controller knows (the running states,
  // "aborted", "gurumeditation", "poweroff", "saved"). A state it does not
  // know leaves the five flags clear, but says nothing about whether the
  // VM's process runs.
  std::string vm_state;
  bool is_saved;
  bool is_state_known;
  // How the last run() ended (see run()).
  RUN_STEP run_failed_step;
  bool start_wrote_vm_log;

  // Seams, not part of the data model.
  // Every VBoxManage command goes through this runner (not owned); the
  // process-wide real runner unless a test or the job checker sets another.
  VBM_RUNNER* runner;
  // Asked by run() just before it starts the VM: true when the client was
  // lost or asked the job to quit. The driver wires it to the runtime's
  // status flags (the controller does not depend on the runtime).
  std::function<bool()> client_wants_stop;
  // The application init data (slot number, client version, host features,
  // project directory, sandbox flag), read in place: the record is 57 KB,
  // and a copy per use stayed on the stack. The driver wires it to its own
  // copy; unset, operations see a cleared record.
  std::function<const APP_INIT_DATA&()> init_data_source;
  // How create_vm obtains a free loopback port (allocate_loopback_port's
  // contract); allocate_loopback_port unless the job checker, which may
  // take no port, hands out stand-ins.
  std::function<int(bool all_interfaces, int& port)> allocate_port;
  // The network limit this process set last, in KB/s (0: none).
  int applied_network_limit = 0;
  // Hosts not newer than 4.2.0 keep the limit as a setting of the VM,
  // which a running VM refuses to change: run() applies this limit (KB/s,
  // 0 lifts one in force) before it starts the VM; -1: none to apply.
  int network_limit_at_start = -1;
  // Set by restore_snapshot when the VM had no snapshot: the guest starts
  // afresh, so the driver starts the job's elapsed time again from 0.
  bool restore_found_no_snapshot = false;
  // Checkpoints in a row whose older snapshots could not all be deleted.
  int failed_snapshot_cleanups = 0;
  // False: create_vm makes no floppy image and opens no channel, yet
  // attaches the image as it would; for the job checker's plan, which must
  // create nothing.
  bool make_floppy_image = true;

 protected:
  // Runs one command through the runner (build_vbm_command + run_command).
  int vbm(const char* command_template, const std::vector<std::string>& values, std::string& output,
          const char* item, bool log_error = true, bool retry_failures = false,
          bool log_trace = true);
  // The same; command receives the full command line ("VBoxManage -q ...")
  // for the caller's own messages.
  int vbm(std::string& command, const char* command_template,
          const std::vector<std::string>& values, std::string& output, const char* item,
          bool log_error, bool retry_failures, bool log_trace = true);

  // check_registration, asked again while it gives no answer (see run()).
  int check_registration_until_answered();

  // The init data through init_data_source (a cleared record when unset).
  const APP_INIT_DATA& init_data() const;
  // The slot directory ("" when it cannot be read).
  std::string slot_path();
  // Before a VM is created: every disk image its layout attaches (the disk,
  // or an ISO job's image and cache disk) is a readable file in the slot.
  // Otherwise logs one line naming the file and the reason and returns
  // E_FILE_MISSING (no such file) or E_FOPEN; 0 when all can be read.
  int check_disk_images();
  // The floppy channel of a VM built by an earlier run of the job: opened
  // on the existing image, contents kept, when the channel is enabled, not
  // open yet, and the VM's configuration and image are in the slot.
  void open_existing_floppy();
  // The host end of a new VM's floppy channel: the image created (or
  // truncated) and zeroed, unless make_floppy_image is off. 0, or E_FWRITE
  // with the channel's error logged.
  int make_floppy_channel();
  // Enters this job's VM in the record of guestkeeper's VMs (its slot and
  // controller filled in here), or replaces its entry; nothing when there
  // is no hypervisor home or the VM is only planned (make_floppy_image
  // off: the job checker).
  void record_this_vm(RECORDED_VM vm);
  // Removes the record's entries of this controller that match.
  void forget_recorded_vms(const std::function<bool(const RECORDED_VM&)>& match);

 private:
  // The sweep's VirtualBox steps, by the recorded UUID. 0 when the VM is
  // registered (accessible or not), E_NOT_FOUND when the hypervisor says
  // there is none, E_EXEC when its answer says neither.
  int orphan_registration(const RECORDED_VM& vm);
  bool remove_orphaned_virtualbox_vm(const RECORDED_VM& vm, bool registered, std::string& done);
};

namespace vboxmanage {

// The controller the driver instantiates: every remaining operation as
// VBoxManage command lines. Its own fields only say which host process is
// this VM's.
class VBOX_VM : public VBOX_BASE {
 public:
  VBOX_VM();
  ~VBOX_VM() override;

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
  int create_snapshot(double elapsed_time) override;
  int delete_stale_snapshots(bool delete_all) override;
  int restore_snapshot() override;
  int check_registration() override;
  bool check_host_ready(std::string& reason) override;
  bool check_hdd_registration() override;
  bool has_extension_pack() override;
  int find_guest_additions(std::string& iso_path) override;
  int find_default_interface(std::string& name) override;
  int network_bytes_sent(double& bytes) override;
  int network_bytes_received(double& bytes) override;
  int vm_process_id() override;
  int vm_exit_code(int& wait_status) override;
  double vm_cpu_time() override;
  int set_network_access(bool enabled) override;
  int set_cpu_usage(int percent) override;
  int set_network_usage(int kilobytes_per_second) override;
  bool network_limit_in_force() override;
  int lower_vm_priority() override;
  int reset_vm_priority() override;

 private:
  // The steps of create_vm; each returns 0 or the code that ends creation.
  int configure_machine(const std::string& slot);
  // Enters the VM createvm just made in the record of guestkeeper's VMs,
  // by the UUID its output names, with the media it will attach.
  void record_created_vm(const std::string& slot, const std::string& createvm_output);
  int configure_acceleration(const APP_INIT_DATA& init_data);
  int attach_storage(const std::string& slot);
  int configure_access(const std::string& slot);
  // Deletes, children first, every tavix_ snapshot of the listing but
  // keep_uuid; 0 or the first failed deletion's code.
  int delete_older_snapshots(const std::vector<SNAPSHOT_ENTRY>& snapshots,
                             const std::string& keep_uuid);
  // True when the VM's process is known (or found in its log while the
  // hypervisor says one runs) and alive.
  bool vm_process_running();
  // stop and poweroff: the command, the wait for the VM to leave its
  // running states, and the kill when it does not. power_off also ends a
  // crashed VM whose process still runs.
  int end_vm(const char* first_line, const char* command_template, const char* item,
             const char* failure_line, bool power_off);
  // The process id came from a log file the guest writes into too: before
  // a signal or a priority change reaches pid, its /proc entry must name
  // this VM (machine name or UUID among its arguments), belong to this user
  // and have started no earlier than this process's start command.
  // Logs a refusal once per pid.
  bool is_this_vms_process(int pid);

  std::string vm_uuid;                // from the state query
  double start_command_epoch = 0;     // real time just before startvm; 0 none
  bool crashed_process_runs = false;  // gurumeditation: the process stays
};

}  // namespace vboxmanage

// Declared by the design beside vboxmanage::VBOX_VM; adds nothing,
// implements nothing and is never instantiated.
class VBOX_VM : public VBOX_BASE {};

#endif  // VM_VBOX_BASE_H_
