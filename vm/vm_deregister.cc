// Removing the job's VM from the hypervisor: snapshots, bandwidth group,
// storage controllers, the VM with its configuration, and its media,
// optionally deleting the media files. Best effort: every step is tried
// whatever the previous ones returned.
#include "formats/app_init_data.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"
#include "vm/recorded_vms.h"
#include "vm/vbox_base.h"

namespace vboxmanage {

int VBOX_VM::deregister_vm(bool delete_media) {
  const APP_INIT_DATA& aid = init_data();
  std::string slot = slot_path(), output;
  wrapper_log("Deregistering VM. (%s, slot#%d)", log_safe(machine_name).c_str(), aid.slot);
  const std::string& vm = machine_name;

  delete_stale_snapshots(true);

  if (version_newer_than(4, 2, 0)) {
    wrapper_log("Removing network bandwidth throttle group from VM.");
    vbm("bandwidthctl \"{}\" remove \"{}_net\" ", {vm, vm}, output,
        "network throttle group (remove)", false, false);
  }

  wrapper_log("Removing storage controller(s) from VM.");
  vbm("storagectl \"{}\" --name \"Hard Disk Controller\" --remove ", {vm}, output,
      "deregister storage controller (fixed disk)", false, false);
  if (enable_floppyio)
    vbm("storagectl \"{}\" --name \"Floppy Controller\" --remove ", {vm}, output,
        "deregister storage controller (floppy disk)", false, false);

  wrapper_log("Removing VM from VirtualBox.");
  const int unregistered =
      vbm("unregistervm \"{}\" --delete ", {vm}, output, "delete VM", false, false);
  // A VM still registered stays in the record, for a later start to remove
  // should its slot go.
  if (unregistered == 0 || output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos) {
    forget_recorded_vms(
        [&](const RECORDED_VM& e) { return e.id == vm || (e.slot == slot && e.name == vm); });
  }

  const char* close_dvd =
      delete_media ? "closemedium dvd \"{}\" --delete " : "closemedium dvd \"{}\" ";
  const char* close_disk =
      delete_media ? "closemedium disk \"{}\" --delete " : "closemedium disk \"{}\" ";
  const char* close_floppy =
      delete_media ? "closemedium floppy \"{}\" --delete " : "closemedium floppy \"{}\" ";
  if (enable_isocontextualization) {
    wrapper_log("Removing virtual ISO 9660 disk from VirtualBox.");
    vbm(close_dvd, {slot + "/" + iso_image_file}, output, "remove virtual ISO 9660 disk", false,
        false);
    if (enable_cache_disk) {
      wrapper_log("Removing virtual cache disk from VirtualBox.");
      vbm(close_disk, {slot + "/" + cache_disk_file}, output, "remove virtual cache disk", false,
          false);
    }
  } else {
    wrapper_log("Removing virtual disk drive from VirtualBox.");
    vbm(close_disk, {slot + "/" + disk_image_file}, output, "remove virtual disk", false, false);
  }
  if (enable_floppyio) {
    wrapper_log("Removing virtual floppy disk from VirtualBox.");
    vbm(close_floppy, {slot + "/" + floppy_image_file}, output, "remove virtual floppy disk", false,
        false);
  }
  return 0;
}

}  // namespace vboxmanage
