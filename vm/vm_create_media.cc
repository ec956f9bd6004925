// The VM's storage: the disk controller, the media of the job's layout and
// the floppy channel.
//
// Port layout on the "Hard Disk Controller", device 0 throughout:
//   disk layout: port 0 the job's disk, port 1 the guest additions
//   ISO layout:  port 0 the ISO, port 1 the cache disk, port 2 the additions
#include "lib/error_codes.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"

namespace vboxmanage {

namespace {

// Attaches the job's media to a registered VM. attach_storage first adds the hard disk controller,
// with options that depend on its type and the hypervisor's version, and a floppy controller if
// one is wanted. It then fills the ports of either the ISO or the disk layout and ends with the
// floppy. Controllers come before media because each storageattach names the controller it uses,
// and the first failure ends the work with its code.
bool is_one_of(const std::string& value, std::initializer_list<const char*> choices) {
  for (const char* c : choices) {
    if (value == c) return true;
  }
  return false;
}

}  // namespace

int VBOX_VM::attach_storage(const std::string& slot) {
  std::string output;
  const std::string& vm = machine_name;

  wrapper_log("Adding storage controller(s) to VM.");
  // The text ends in a space so that the options below can be appended. They hold no placeholders,
  // so the three values passed to vbm still match.
  std::string controller_template =
      "storagectl \"{}\" --name \"Hard Disk Controller\" --add \"{}\" --controller \"{}\" ";
  // The comparison is exact, so only all-lower or all-upper spellings match. Other types, such as
  // ide, keep the hypervisor's default caching.
  if (is_one_of(vm_disk_controller_type, {"sata", "SATA", "scsi", "SCSI", "sas", "SAS"}))
    controller_template += "--hostiocache off ";
  // The option's name depends on the hypervisor's version. Three ports cover the fullest layout:
  // ISO, cache disk and guest additions on ports 0 to 2.
  if (is_one_of(vm_disk_controller_type, {"sata", "SATA"}))
    controller_template += version_newer_than(4, 3, 0) ? "--portcount 3" : "--sataportcount 3";
  int rc = vbm(controller_template.c_str(), {vm, vm_disk_controller_type, vm_disk_controller_model},
               output, "add storage controller (fixed disk)", true, true);
  if (rc) return rc;

  if (enable_floppyio) {
    rc = vbm("storagectl \"{}\" --name \"Floppy Controller\" --add floppy ", {vm}, output,
             "add storage controller (floppy)", true, true);
    if (rc) return rc;
  }

  if (enable_isocontextualization) {
    wrapper_log("Adding virtual ISO 9660 disk drive to VM. (%s)", log_safe(iso_image_file).c_str());
    rc = vbm(
        "storageattach \"{}\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
        "--type dvddrive --medium \"{}\" ",
        {vm, slot + "/" + iso_image_file}, output, "storage attach (ISO 9660 image)", true, true);
    if (rc) return rc;
    // The additions go to port 2 even when there is no cache disk, so port 1 simply stays empty
    // and the numbering does not shift.
    if (!guest_additions_iso.empty()) {
      wrapper_log("Adding VirtualBox Guest Additions to VM.");
      rc = vbm(
          "storageattach \"{}\" --storagectl \"Hard Disk Controller\" --port 2 --device 0 "
          "--type dvddrive --medium \"{}\" ",
          {vm, guest_additions_iso}, output, "storage attach (guest additions image)", true, true);
      if (rc) return rc;
    }
    if (enable_cache_disk) {
      wrapper_log("Adding virtual cache disk drive to VM. (%s)", log_safe(cache_disk_file).c_str());
      rc = vbm(
          "storageattach \"{}\" --storagectl \"Hard Disk Controller\" --port 1 --device 0 "
          "--type hdd --setuuid \"\" --medium \"{}\" ",
          {vm, slot + "/" + cache_disk_file}, output, "storage attach (cached disk)", true, true);
      if (rc) return rc;
    }
  } else {
    wrapper_log("Adding virtual disk drive to VM. (%s)", log_safe(disk_image_file).c_str());
    rc =
        vbm("storageattach \"{}\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
            "--type hdd --setuuid \"\" --medium \"{}\" ",
            {vm, slot + "/" + disk_image_file}, output, "storage attach (fixed disk)", true, true);
    if (rc) return rc;
    // This layout has no cache disk, so the additions take port 1 here.
    if (!guest_additions_iso.empty()) {
      wrapper_log("Adding VirtualBox Guest Additions to VM.");
      rc = vbm(
          "storageattach \"{}\" --storagectl \"Hard Disk Controller\" --port 1 --device 0 "
          "--type dvddrive --medium \"{}\" ",
          {vm, guest_additions_iso}, output, "storage attach (guest additions image)", true, true);
      if (rc) return rc;
    }
  }

  if (enable_floppyio) {
    // The channel is prepared before the attach command names its image. A nonzero result ends
    // creation; with make_floppy_image off it still returns 0, and the attach command goes out as
    // usual.
    if (int made = make_floppy_channel()) return made;
    wrapper_log("Adding virtual floppy disk drive to VM.");
    rc = vbm(
        "storageattach \"{}\" --storagectl \"Floppy Controller\" --port 0 --device 0 "
        "--medium \"{}\" ",
        {vm, slot + "/" + floppy_image_file}, output, "storage attach (floppy disk)", true, true);
  }
  // Earlier failures have already returned, so this is 0 or the code of the floppy attach.
  return rc;
}

}  // namespace vboxmanage
