// Deciding between registering, creating and first removing a stale VM:
// is the job's VM registered, is the job's disk still held by an earlier
// VM, and registering a VM from its configuration in the slot directory.
#include "formats/app_init_data.h"
#include "lib/code_names.h"
#include "lib/error_codes.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"

namespace vboxmanage {

namespace {

// The hypervisor knows the medium: the query worked and named no problem.
bool medium_known(int rc, const std::string& output) {
  return rc == 0 && output.find("VBOX_E_FILE_ERROR") == std::string::npos &&
         output.find("VBOX_E_OBJECT_NOT_FOUND") == std::string::npos &&
         output.find("does not match the value") == std::string::npos;
}

}  // namespace

int VBOX_VM::check_registration() {
  std::string command, output;
  int rc = vbm(command, "showvminfo \"{}\" --machinereadable ", {master_name}, output,
               "registration detection", false, false);
  if (output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos) return E_NOT_FOUND;
  if (rc == 0 && output.find("name=\"" + master_name + "\"") != std::string::npos) return 0;
  wrapper_log("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s", rc,
              log_safe(command).c_str(), log_safe_block(output).c_str());
  log_code_name(rc);
  // An answer that names neither the VM nor its absence (a tool that said
  // nothing) is no answer either: it must not pass for "registered".
  return rc ? rc : E_EXEC;
}

int VBOX_VM::register_vm() {
  const APP_INIT_DATA& aid = init_data();
  wrapper_log("Register VM. (%s, slot#%d)", log_safe(master_name).c_str(), aid.slot);
  machine_name = master_name;
  std::string output;
  return vbm("registervm \"{}\" ",
             {slot_path() + "/" + machine_name + "/" + machine_name + ".vbox"}, output, "register",
             true, true);
}

bool VBOX_VM::check_hdd_registration() {
  std::string slot = slot_path(), output;
  int rc = vbm("showhdinfo \"{}\" ", {slot + "/" + disk_image_file}, output, "hdd registration",
               false, false);
  if (medium_known(rc, output)) return true;
  if (enable_isocontextualization && enable_cache_disk) {
    rc = vbm("showhdinfo \"{}\" ", {slot + "/" + cache_disk_file}, output, "hdd registration",
             false, false);
    return medium_known(rc, output);
  }
  return false;
}

int VBOX_VM::remove_stale_vm() {
  std::string slot = slot_path(), output;
  bool cache_disk = enable_isocontextualization && enable_cache_disk;
  const std::string& file = cache_disk ? cache_disk_file : disk_image_file;
  int rc = vbm("showhdinfo \"{}\" ", {slot + "/" + file}, output, "get HDD info", true, true);
  if (rc) return rc;

  static const char kUser[] = "(UUID: ";
  size_t at = output.find(kUser);
  if (at != std::string::npos) {
    at += sizeof(kUser) - 1;
    size_t end = output.find(')', at);
    // The earlier VM is addressed by its UUID from here on.
    machine_name = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return deregister_vm(false);
  }
  if (cache_disk) return 0;

  // Registered but attached to no VM: only the media registrations remain.
  vbm("closemedium disk \"{}\" ", {slot + "/" + disk_image_file}, output, "remove virtual disk",
      false, false);
  if (enable_floppyio)
    vbm("closemedium floppy \"{}\" ", {slot + "/" + floppy_image_file}, output,
        "remove virtual floppy disk", false, false);
  if (enable_isocontextualization) {
    vbm("closemedium dvd \"{}\" ", {slot + "/" + iso_image_file}, output,
        "remove virtual ISO 9660 disk", false, true);
    if (enable_cache_disk)
      vbm("closemedium disk \"{}\" ", {slot + "/" + cache_disk_file}, output,
          "remove virtual cache disk", false, true);
  }
  return 0;
}

}  // namespace vboxmanage
