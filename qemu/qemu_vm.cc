// The QEMU controller's host probes, building the VM (the disk in the slot
// and the recorded command line), its registration and its removal, and
// the logs.
#include "qemu/qemu_vm.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "formats/app_init_data.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/log_text.h"
#include "lib/proc_identity.h"
#include "lib/spawn_process.h"
#include "lib/str_util.h"
#include "lib/wrapper_log.h"
#include "qemu/json_fields.h"
#include "qemu/qemu_command_line.h"
#include "qemu/qemu_host.h"
#include "qemu/qemu_record.h"
#include "qemu/qemu_tool.h"
#include "vm/host_probes.h"
#include "vm/recorded_vms.h"

namespace qemu {

namespace {

// Converting a disk of a few GB takes a while; one that takes longer than
// this is stuck.
constexpr double kConvertLimitSeconds = 2 * 3600;

// Formats QEMU can take a snapshot over as the read-only base of the
// slot's qcow2 image; every other format is converted into it.
bool usable_as_base(const std::string& format) { return format == "qcow2" || format == "raw"; }

}  // namespace

QEMU_VM::QEMU_VM() = default;

QEMU_VM::~QEMU_VM() = default;

int QEMU_VM::initialize() {
  const APP_INIT_DATA& aid = init_data();
  find_install_directory(hypervisor_install_dir);
  find_scratch_directory(aid, scratch_dir);
  // Where the record of guestkeeper's VMs lives, shared with VirtualBox.
  hypervisor_home = hypervisor_home_for(aid);
  accel_ = qemu_accelerator();
  qemu_program_ = find_on_path("qemu-system-x86_64");
  qemu_img_program_ = find_on_path("qemu-img");
  if (qemu_program_.empty() || qemu_img_program_.empty()) {
    wrapper_log("ERROR: %s not found on the search path.",
                qemu_program_.empty() ? "qemu-system-x86_64" : "qemu-img");
    hypervisor_version = "Unknown";
    return E_EXEC;
  }
  std::string output;
  int rc = run_qemu_tool({qemu_program_, "--version"}, output, 60);
  if (rc) {
    wrapper_log("ERROR: qemu-system-x86_64 --version failed:\n%s", log_safe_block(output).c_str());
    return rc;
  }
  hypervisor_version = qemu_version_from_banner(output);
  hypervisor_banner = "QEMU (Version: " + hypervisor_version + ", accelerator " + accel_ + ")";
  return 0;
}

bool QEMU_VM::check_host_ready(std::string& reason) {
  return qemu_accelerator_usable(accel_, reason, true, kvm_device);
}

bool QEMU_VM::has_extension_pack() { return true; }  // VNC is QEMU's own

const char* QEMU_VM::controller_kind() const { return RECORDED_QEMU; }

int QEMU_VM::find_guest_additions(std::string& iso_path) {
  iso_path.clear();
  return E_NOT_FOUND;
}

int QEMU_VM::find_default_interface(std::string& name) {
  name.clear();
  return E_NOT_FOUND;
}

int QEMU_VM::check_registration() {
  QEMU_RECORD record;
  const QEMU_FILES f = files();
  if (read_qemu_record(f.record, record) || !path_exists(f.disk.c_str())) return E_NOT_FOUND;
  command_line_ = record.command_line;
  disk_format_ = record.disk_format;
  if (!vm_process_pid && record.pid > 0) vm_process_pid = record.pid;
  return 0;
}

// A QEMU VM's configuration is its record (with its disk): there is no
// registration apart from it, so run() never registers one, and a VM built
// by an earlier run of the job opens its floppy channel on the image.
bool QEMU_VM::has_machine_config() {
  const QEMU_FILES f = files();
  QEMU_RECORD record;
  return read_qemu_record(f.record, record) == 0 && path_exists(f.disk.c_str());
}
bool QEMU_VM::check_hdd_registration() { return false; }
int QEMU_VM::remove_stale_vm() { return 0; }

int QEMU_VM::register_vm() {
  machine_name = master_name;
  return check_registration() == 0 ? 0 : E_NOT_FOUND;
}

void QEMU_VM::write_qemu_log(const std::string& text) {
  const QEMU_FILES f = files();
  make_directory_path(".", (f.logs + "/").c_str());
  if (FILE* out = fopen(f.qemu_log.c_str(), "ae")) {
    fputs(text.c_str(), out);
    fclose(out);
  }
}

int QEMU_VM::save_record() {
  QEMU_RECORD record;
  record.command_line = command_line_;
  record.pid = vm_process_pid;
  record.qmp_socket = files().qmp_socket;
  record.disk_format = disk_format_;
  int rc = write_qemu_record(files().record, record);
  if (rc == E_INVALID_PARAMETER) {
    wrapper_log("ERROR: Could not write the VM record %s: its command line is not UTF-8 text.",
                log_safe(files().record).c_str());
  } else if (rc) {
    wrapper_log("ERROR: Could not write the VM record %s (%d).", log_safe(files().record).c_str(),
                rc);
  }
  return rc;
}

int QEMU_VM::prepare_disk(const std::string& slot, std::string& format) {
  const QEMU_FILES f = files();
  const std::string source = slot + "/" + disk_image_file;
  std::string output;
  // -U: a QEMU of an earlier run may still hold the image open.
  int rc = run_qemu_tool({qemu_img_program_, "info", "-U", "--output=json", source}, output, 300);
  write_qemu_log("qemu-img info " + source + ":\n" + output);
  if (rc) {
    wrapper_log("ERROR: QEMU cannot read the disk image %s.", log_safe(disk_image_file).c_str());
    return E_FILE_MISSING;
  }
  const nlohmann::json info = nlohmann::json::parse(output, nullptr, false);
  format = json_string(info, "format");
  if (format.empty()) {
    wrapper_log("ERROR: qemu-img gave no format for the disk image %s.",
                log_safe(disk_image_file).c_str());
    return E_FILE_MISSING;
  }
  // A disk that names a backing file would have QEMU read a file of the
  // host that the project chose; the job's disk must be whole.
  if (!json_field(info, "backing-filename").is_null()) {
    wrapper_log("ERROR: The disk image %s refers to a backing file; a job's disk must be whole.",
                log_safe(disk_image_file).c_str());
    return E_INVALID_PARAMETER;
  }
  const std::string temporary = f.disk + ".tmp";
  remove_file(temporary.c_str());
  if (usable_as_base(format)) {
    wrapper_log("Making the VM's disk %s over the disk image %s (%s).", f.disk.c_str(),
                log_safe(disk_image_file).c_str(), format.c_str());
    // The base is named relative to the overlay's folder, and its format is
    // given, never probed again: the guest never writes the base.
    rc = run_qemu_tool({qemu_img_program_, "create", "-q", "-f", "qcow2", "-b",
                        "../" + disk_image_file, "-F", format, temporary},
                       output, 300);
  } else {
    wrapper_log("Converting the disk image %s (%s) to the VM's qcow2 disk %s.",
                log_safe(disk_image_file).c_str(), log_safe(format).c_str(), f.disk.c_str());
    rc = run_qemu_tool(
        {qemu_img_program_, "convert", "-q", "-f", format, "-O", "qcow2", source, temporary},
        output, kConvertLimitSeconds);
  }
  write_qemu_log(output);
  if (rc == 0 && rename(temporary.c_str(), f.disk.c_str()) != 0) {
    wrapper_log("ERROR: %s", sys_error_text("rename", temporary).c_str());
    rc = E_RENAME;
  }
  if (rc) {
    remove_file(temporary.c_str());
    wrapper_log("ERROR: The VM's disk could not be made (%d):\n%s", rc,
                log_safe_block(output).c_str());
  }
  return rc;
}

int QEMU_VM::create_vm() {
  const APP_INIT_DATA& aid = init_data();
  std::string slot;
  slot_directory(slot);
  wrapper_log("Create VM. (%s, slot#%d)", master_name.c_str(), aid.slot);
  machine_name = master_name;
  // The job checker's plan creates nothing: no folder, no disk, no record.
  if (make_floppy_image) {
    make_directory_path(".", (files().logs + "/").c_str());
    int rc = prepare_disk(slot, disk_format_);
    if (rc) return rc;
  }
  wrapper_log("Setting Memory Size for VM. (%dMB)", static_cast<int>(memory_size_mb));
  wrapper_log("Setting CPU Count for VM. (%s)", cpu_count_text.c_str());
  // The disk is always an IDE disk of the machine's own controller, and
  // there is one disk: the job's choices otherwise are said, not faked.
  if (strcasecmp(vm_disk_controller_type.c_str(), "ide") != 0 ||
      strcasecmp(vm_disk_controller_model.c_str(), "PIIX4") != 0) {
    wrapper_log(
        "NOTE: The disk controller of the job (vm_disk_controller_type '%s', "
        "vm_disk_controller_model '%s') is not applied under QEMU; the disk is attached to the "
        "machine's IDE controller.",
        log_safe(vm_disk_controller_type).c_str(), log_safe(vm_disk_controller_model).c_str());
  }
  if (enable_cache_disk) {
    wrapper_log(
        "NOTE: The cache disk (enable_cache_disk) is not applied under QEMU; the VM has no "
        "cache disk.");
  }
  if (network_bridged_mode) {
    wrapper_log(
        "NOTE: Bridged networking is not applied under QEMU (it needs privileges); the VM uses "
        "user-mode networking.");
  }
  if (enable_network) {
    wrapper_log("Enabling VM Network Access.");
  } else {
    wrapper_log("Disabling VM Network Access.");
  }
  if (enable_floppyio) {
    if (int made = make_floppy_channel()) return made;
    wrapper_log("Adding virtual floppy disk drive to VM.");
  }
  if (enable_network) {
    if (pf_guest_port) {
      VBOX_PORT_FORWARD rule;
      rule.guest_port = pf_guest_port;
      if (!pf_host_port) {
        int rc = allocate_port(false, pf_host_port);
        if (rc) return rc;
      }
      rule.host_port = pf_host_port;
      port_forwards.push_back(rule);
    }
    for (const VBOX_PORT_FORWARD& r : port_forwards) {
      wrapper_log("forwarding host port %d to guest port %d", r.host_port, r.guest_port);
    }
  }
  if (enable_remotedesktop) {
    wrapper_log("Enabling remote desktop for VM.");
    // VNC display N listens on 5900 + N: a port below that cannot be had.
    int rc = 0;
    do {
      rc = allocate_port(false, remote_desktop_port);
    } while (rc == 0 && remote_desktop_port < 5900);
    if (rc) return rc;
  }
  if (enable_shared_directory) wrapper_log("Enabling shared directory for VM.");
  if (enable_scratch_directory) wrapper_log("Enabling scratch shared directory for VM.");
  command_line_ = qemu_command_line(*this, accel_.empty() ? qemu_accelerator() : accel_);
  wrapper_log("QEMU command line: %s", log_safe(command_line_text(command_line_)).c_str());
  vm_process_pid = 0;
  if (!make_floppy_image) return 0;
  const int rc = save_record();
  if (!rc) record_this_vm(recorded_entry());
  return rc;
}

RECORDED_VM QEMU_VM::recorded_entry() const {
  RECORDED_VM entry;
  entry.id = entry.name = master_name;
  entry.qmp_argument = "unix:" + files().qmp_socket + ",";
  PROCESS_IDENTITY process;
  if (vm_process_pid > 0 && read_process_identity(vm_process_pid, process)) {
    entry.pid = vm_process_pid;
    entry.start_epoch = process.start_epoch;
  }
  return entry;
}

std::string QEMU_VM::planned_command_line() const {
  return command_line_.empty() ? "" : command_line_text(command_line_);
}

int QEMU_VM::deregister_vm(bool delete_media) {
  const APP_INIT_DATA& aid = init_data();
  wrapper_log("Deregistering VM. (%s, slot#%d)", machine_name.c_str(), aid.slot);
  if (qemu_running()) end_qemu("Powering off VM.", "VM did not power off when requested.");
  if (!qemu_running()) {
    const std::string slot = slot_path();
    forget_recorded_vms(
        [&](const RECORDED_VM& e) { return e.id == master_name && e.slot == slot; });
  }
  cpu_group().remove();
  const QEMU_FILES f = files();
  wrapper_log("Removing VM from QEMU.");
  for (const std::string& file :
       {f.record, f.qmp_socket, f.pid_file, f.disk, f.disk + ".tmp", f.qemu_log, f.serial_log}) {
    if (entry_exists(file.c_str())) remove_file(file.c_str());
  }
  remove_directory(f.logs.c_str());
  remove_directory(f.folder.c_str());
  if (delete_media) {
    wrapper_log("Removing virtual disk drive from QEMU.");
    remove_file(disk_image_file.c_str());
    if (enable_isocontextualization) remove_file(iso_image_file.c_str());
    if (enable_floppyio) {
      wrapper_log("Removing virtual floppy disk from QEMU.");
      remove_file(floppy_image_file.c_str());
    }
  }
  return 0;
}

int QEMU_VM::read_vboxsvc_log(std::string&, bool, unsigned) { return 0; }

namespace {
int read_log(const std::string& path, std::string& out, bool tail, unsigned max_bytes) {
  if (!path_exists(path.c_str())) return 0;
  if (tail) {
    read_file_text(path.c_str(), out, max_bytes, true);
    if (out.size() >= max_bytes - 115 && max_bytes > 115) {
      size_t nl = out.find('\n');
      out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
    }
  } else {
    read_file_text(path.c_str(), out);
  }
  return 0;
}
}  // namespace

int QEMU_VM::read_vm_log(std::string& out, bool tail, unsigned max_bytes) {
  return read_log(files().qemu_log, out, tail, max_bytes);
}

int QEMU_VM::read_vm_startup_log(std::string& out, bool tail, unsigned max_bytes) {
  // The guest's console: its text is the guest's, so it is made safe
  // before it reaches the job's log.
  std::string text;
  int rc = read_log(files().serial_log, text, tail, max_bytes);
  if (!text.empty()) out = log_safe_block(text);
  return rc;
}

bool QEMU_VM::is_out_of_memory() {
  return memory_short_ || vm_log_tail.find("cannot set up guest memory") != std::string::npos;
}

}  // namespace qemu
