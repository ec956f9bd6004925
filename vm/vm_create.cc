// Building the job's VM from nothing: create and register it, then set
// memory, processors, chipset, boot order, network and peripherals, and
// decide about hardware acceleration. Storage, media and the VM's outside
// connections follow in vm_create_media.cc and vm_create_access.cc.
#include <limits.h>
#include <string.h>

#include "formats/app_init_data.h"
#include "lib/error_codes.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"
#include "vm/recorded_vms.h"
#include "vm/vbox_base.h"

namespace vboxmanage {

namespace {

// Strictly newer than 7.2.16, compared field by field.
bool client_newer_than_7_2_16(const APP_INIT_DATA& aid) {
  // The first field that differs from 7.2 settles the answer, and the release counts only within
  // 7.2. So 8.0.0 is newer, 7.1.30 is not, 7.2.17 is, and 7.2.16 itself fails 16 > 16.
  if (aid.major_version != 7) return aid.major_version > 7;
  if (aid.minor_version != 2) return aid.minor_version > 2;
  return aid.release > 16;
}

// The job's size truncated to whole megabytes. A size beyond what an int
// holds (or not a number at all) has no truncation, so it is pinned to the
// nearest end and the hypervisor refuses it like any other size it cannot
// give.
int memory_megabytes(double size_mb) {
  // NaN is the one value unequal to itself. It must be caught first: both range checks below are
  // false for it, and it would reach a cast that has no defined result.
  if (size_mb != size_mb) return 0;
  // The bounds are tested while the value is still a double, because casting one that an int
  // cannot hold is undefined. 512.9 becomes 512, and 3e9 becomes INT_MAX.
  if (size_mb >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (size_mb <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(size_mb);
}

}  // namespace

VBOX_VM::VBOX_VM() = default;
VBOX_VM::~VBOX_VM() = default;

// Runs the stages in a fixed order and returns the first nonzero code, skipping the stages after
// it. configure_machine must come first, since it registers the VM that the other stages address
// by name.
int VBOX_VM::create_vm() {
  const APP_INIT_DATA& aid = init_data();
  std::string slot = slot_path();
  wrapper_log("Create VM. (%s, slot#%d)", log_safe(master_name).c_str(), aid.slot);
  // remove_stale_vm puts an earlier VM's UUID into this field, so the job's own name has to be set
  // before any command is built from it.
  machine_name = master_name;

  // The ISO layout reaches up to port 2, and attach_storage asks for three ports only on a SATA
  // controller. The switch changes the members that attach_storage reads, so it has to happen
  // before that stage.
  if (enable_isocontextualization && vm_disk_controller_model == "PIIX4") {
    wrapper_log("Updating drive controller type and model for desired configuration.");
    vm_disk_controller_type = "sata";
    vm_disk_controller_model = "IntelAHCI";
  }

  int rc = configure_machine(slot);
  if (!rc) rc = configure_acceleration(aid);
  if (!rc) rc = attach_storage(slot);
  if (!rc) rc = configure_access(slot);
  return rc;
}

// Takes the new VM's UUID from createvm's output and records it with the media kept in the slot.
// It runs straight after createvm succeeds, so a VM whose later configuration fails is already in
// the record.
void VBOX_VM::record_created_vm(const std::string& slot, const std::string& createvm_output) {
  if (!make_floppy_image || hypervisor_home.empty()) return;  // a plan, or no home
  // "UUID: a5aacb37-29f5-453e-9a96-403632d99c43" on a line of its own.
  static const char kUuid[] = "\nUUID: ";
  // The added newline lets the search match a UUID line that opens the output, while text such as
  // "Settings UUID: " in mid-line still does not match.
  const std::string text = "\n" + createvm_output;
  const size_t at = text.find(kUuid);
  RECORDED_VM entry;
  if (at != std::string::npos) {
    // sizeof counts the closing null, hence the minus one: the marker is 7 characters long.
    // Stopping at \r as well keeps a Windows line ending out of the id. If no line end follows,
    // the count is huge and substr takes the rest.
    const size_t from = at + sizeof(kUuid) - 1;
    entry.id = text.substr(from, text.find_first_of("\r\n", from) - from);
  }
  // 32 hex digits and 4 hyphens make 36. When no UUID line was found the id is still empty and
  // fails here too. Where the hyphens stand is not checked.
  if (entry.id.size() != 36 ||
      entry.id.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos) {
    wrapper_log(
        "WARNING: createvm named no UUID; the VM is not in the record of guestkeeper's VMs.");
    return;
  }
  entry.name = machine_name;
  // This list has to match what attach_storage attaches from the slot, with the same conditions.
  // The guest additions image is left out; its path does not come from the slot.
  if (enable_isocontextualization) {
    entry.media.emplace_back("dvd", slot + "/" + iso_image_file);
    if (enable_cache_disk) entry.media.emplace_back("disk", slot + "/" + cache_disk_file);
  } else {
    entry.media.emplace_back("disk", slot + "/" + disk_image_file);
  }
  if (enable_floppyio) entry.media.emplace_back("floppy", slot + "/" + floppy_image_file);
  record_this_vm(entry);
}

// Creates the VM, then sets it up one modifyvm at a time. A failed creation, memory, processor,
// chipset, boot or network command ends the work with its code; the description and the
// peripherals do not.
int VBOX_VM::configure_machine(const std::string& slot) {
  std::string output;
  const std::string& vm = machine_name;
  int rc = vbm("createvm --name \"{}\" --basefolder \"{}\" --ostype \"{}\" --register",
               {vm, slot, os_name}, output, "create", true, true);
  if (rc) return rc;
  record_created_vm(slot, output);
  // Nothing later depends on the description, so its result is dropped.
  vbm("modifyvm \"{}\" --description \"{}\" ", {vm, master_description}, output,
      "modifydescription", false, false);

  int memory = memory_megabytes(memory_size_mb);
  wrapper_log("Setting Memory Size for VM. (%dMB)", memory);
  rc = vbm("modifyvm \"{}\" --memory {} ", {vm, std::to_string(memory)}, output, "modifymem", true,
           true);
  if (rc) return rc;

  wrapper_log("Setting CPU Count for VM. (%s)", log_safe(cpu_count_text).c_str());
  // The count goes out as the job's text, unconverted; configure_acceleration compares the same
  // text with "1".
  rc = vbm("modifyvm \"{}\" --cpus {} ", {vm, cpu_count_text}, output, "modifycpu", true, true);
  if (rc) return rc;

  wrapper_log("Setting Chipset Options for VM.");
  rc = vbm("modifyvm \"{}\" --acpi on --ioapic on ", {vm}, output, "modifychipset", true, true);
  if (rc) return rc;

  wrapper_log("Setting Boot Options for VM.");
  rc = vbm("modifyvm \"{}\" --boot1 disk --boot2 dvd --boot3 none --boot4 none ", {vm}, output,
           "modifyboot", true, true);
  if (rc) return rc;

  // Both modes start with the cable unplugged. Whether it is plugged in is decided once, by
  // enable_network below, whichever mode was chosen.
  if (network_bridged_mode) {
    wrapper_log("Setting Network Configuration for Bridged Mode.");
    rc = vbm("modifyvm \"{}\" --nic1 bridged --cableconnected1 off ", {vm}, output,
             "set bridged mode", true, true);
    if (rc) return rc;
    std::string interface_name;
    find_default_interface(interface_name);
    wrapper_log("Setting Bridged Interface. (%s)", log_safe(interface_name).c_str());
    rc = vbm("modifyvm \"{}\" --bridgeadapter1 \"{}\" ", {vm, interface_name}, output,
             "set bridged interface", true, true);
  } else {
    wrapper_log("Setting Network Configuration for NAT.");
    rc = vbm("modifyvm \"{}\" --nic1 nat --natdnsproxy1 on --cableconnected1 off ", {vm}, output,
             "set nat mode", true, true);
  }
  if (rc) return rc;

  if (enable_network) {
    wrapper_log("Enabling VM Network Access.");
    rc = vbm("modifyvm \"{}\" --cableconnected1 on ", {vm}, output, "enable network", true, true);
  } else {
    wrapper_log("Disabling VM Network Access.");
    rc = vbm("modifyvm \"{}\" --cableconnected1 off ", {vm}, output, "disable network", true, true);
  }
  if (rc) return rc;

  // Peripherals the job never needs; a host that lacks one is no reason to
  // give up, so the results are ignored.
  static const struct {
    // Null when a row continues the device of the row before it: uart2 falls under the COM line
    // already logged for uart1.
    const char* log_line;
    const char* command_template;
    const char* item;
  } peripherals[] = {
      {"Disabling USB Support for VM.", "modifyvm \"{}\" --usb off ", "modifyusb"},
      {"Disabling COM Port Support for VM.", "modifyvm \"{}\" --uart1 off ", "modifycom"},
      {nullptr, "modifyvm \"{}\" --uart2 off ", "modifycom"},
      {"Disabling LPT Port Support for VM.", "modifyvm \"{}\" --lpt1 off ", "modifylpt"},
      {nullptr, "modifyvm \"{}\" --lpt2 off ", "modifylpt"},
      {"Disabling Audio Support for VM.", "modifyvm \"{}\" --audio none ", "modifyaudio"},
      {"Disabling Clipboard Support for VM.", "modifyvm \"{}\" --clipboard disabled ",
       "modifyclipboard"},
      {"Disabling Drag and Drop Support for VM.", "modifyvm \"{}\" --draganddrop disabled ",
       "modifydragdrop"},
  };
  for (const auto& p : peripherals) {
    if (p.log_line) wrapper_log("%s", p.log_line);
    vbm(p.command_template, {vm}, output, p.item, false, false);
  }
  return 0;
}

// Collects reasons to switch acceleration off. One is enough, but the checks do not return early,
// so the log names each that applies. With none, no command is run and the result is 0.
int VBOX_VM::configure_acceleration(const APP_INIT_DATA& aid) {
  const char* features = aid.host_info.p_features;
  bool acceleration_off = false;
  // The features are searched as plain text. vmx is Intel's virtualization flag and svm is AMD's;
  // either one will do.
  if (!strstr(features, "vmx") && !strstr(features, "svm")) {
    wrapper_log(
        "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
        "acceleration support.");
    acceleration_off = true;
  }
  if (strstr(features, "hypervisor")) {
    wrapper_log("Running under Hypervisor. Disabling VirtualBox hardware acceleration support.");
    acceleration_off = true;
  }
  // Newer clients are judged by vm_extensions_disabled alone, the others by a processor count of
  // "1". A count of "1" therefore turns acceleration off under 7.2.16 but not under 8.0.0.
  if (client_newer_than_7_2_16(aid)) {
    if (aid.vm_extensions_disabled) {
      wrapper_log(
          "Hardware acceleration failed with previous execution. Disabling VirtualBox "
          "hardware acceleration support.");
      acceleration_off = true;
    }
  } else if (cpu_count_text == "1") {
    wrapper_log(
        "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
        "support.");
    wrapper_log("NOTE: Upgrading to TAVIX 7.2.16 or better may re-enable hardware acceleration.");
    acceleration_off = true;
  }
  if (!acceleration_off) return 0;

  // VirtualBox runs 64-bit guests only with hardware virtualization, so a type such as "Debian_64"
  // ends creation here, while "Debian" goes on without acceleration.
  if (os_name.find("_64") != std::string::npos) {
    wrapper_log(
        "ERROR: Invalid configuration.  VM type requires acceleration but the current "
        "configuration cannot support it.");
    return E_INVALID_PARAMETER;
  }
  wrapper_log("Disabling hardware acceleration support for virtualization.");
  std::string output;
  return vbm("modifyvm \"{}\" --hwvirtex off ", {machine_name}, output, "VT-x/AMD-V support", true,
             true);
}

}  // namespace vboxmanage
