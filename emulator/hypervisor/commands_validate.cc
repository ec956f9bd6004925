// The argument checks of the real tool: number forms, value ranges, the
// words each option knows, guest OS types (the product's table of them)
// and storage controller models.
#include <errno.h>
#include <stdlib.h>

#include "emulator/hypervisor/commands.h"
#include "emulator/hypervisor/emu_util.h"
#include "vm/guest_os_types.h"

namespace emu {

namespace {

// Decides whether option values are acceptable and brings them into one standard spelling. Lookups
// of buses and models ignore case and return an empty string for unknown names, while the later
// comparisons are exact, so names have to be made canonical first. The check for modifyvm takes
// one option at a time, writes its own error to the reply and returns false, which leaves the
// caller only to stop. It may also rewrite the value, so the caller should store what comes back
// rather than what was typed.
struct ModelInfo {
  const char* name;  // as showvminfo prints it
  const char* bus;
  int number;  // the model's value in the real tool's enumeration
};

// The spelling here is what canonical_model hands out and what model_fits_bus expects. Bus names
// are lower case, as canonical_bus returns them.
const ModelInfo kModels[] = {
    {"LsiLogic", "scsi", 1}, {"BusLogic", "scsi", 2},      {"IntelAhci", "sata", 3},
    {"PIIX3", "ide", 4},     {"PIIX4", "ide", 5},          {"ICH6", "ide", 6},
    {"I82078", "floppy", 7}, {"LsiLogicSas", "sas", 8},    {"USB", "usb", 9},
    {"NVMe", "pcie", 10},    {"VirtioSCSI", "virtio", 11},
};

// Exact and case-sensitive: "NAT" does not match "nat".
bool one_of(const std::string& v, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (v == w) return true;
  }
  return false;
}

// The real tool's check of a port list such as "3389", "5000-5010,5020".
bool valid_ports(const std::string& v) {
  // The word counts only as the whole value; inside a list it fails as a number.
  if (v == "default") return true;
  if (v.empty()) return false;
  for (const auto& item : split(v, ',')) {
    std::vector<std::string> ends = split(item, '-');
    if (ends.size() > 2) return false;
    unsigned long lo = 0, hi = 0;
    if (!parse_uint(ends[0], lo) || lo > 65535) return false;
    // The second end is parsed only if there is one. "5000-5010" passes, "5000-5000" passes as a
    // range of one port, and "5010-5000" fails because the end lies below the start.
    if (ends.size() == 2 && (!parse_uint(ends[1], hi) || hi > 65535 || hi < lo)) return false;
  }
  return true;
}

void invalid_arg(Call& c, const std::string& message, const std::string& component,
                 const std::string& interface, const std::string& context, int line) {
  c.reply.error(message, kInvalidArg, component, interface, true, context, line,
                "VBoxManageModifyVM.cpp");
}

void range_error(Call& c, const char* what, unsigned long v, unsigned long lo, unsigned long hi,
                 const char* unit, const std::string& context, int line) {
  // The unit brings its own leading space and appears twice. A video memory of 300 gives "Invalid
  // VRAM size: 300 MB (must be in range [0, 256] MB)"; an empty unit leaves no gap.
  invalid_arg(c,
              std::string("Invalid ") + what + ": " + std::to_string(v) + unit +
                  " (must be in range [" + std::to_string(lo) + ", " + std::to_string(hi) + "]" +
                  unit + ")",
              "SessionMachine", "IMachine", context, line);
}

}  // namespace

bool parse_uint(const std::string& text, unsigned long& value) {
  // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge positive
  // number, so the first character is checked beforehand.
  if (text.empty() || text[0] == '-' || text[0] == '+' ||
      isspace(static_cast<unsigned char>(text[0])))
    return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose the base: "0x10" is 16, "010" is 8 and "10" is ten.
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  // Refuses trailing text such as "12MB", overflow, and values beyond 32 bits. errno was cleared
  // above because strtoull sets it only on failure. The caller's value is left untouched when this
  // returns false.
  if (!end || *end || errno != 0 || v > 0xffffffffULL) return false;
  value = static_cast<unsigned long>(v);
  return true;
}

void bad_value_format(Call& c, const std::string& option) {
  c.reply.syntax_error(option + ": RTGetOpt: Command line option has argument with bad format.");
}

std::string canonical_ostype(const std::string& id) {
  const char* known = canonical_guest_os_type(id);
  // Null is turned into an empty string, as a std::string must not be built from a null pointer.
  return known ? known : "";
}

void invalid_ostype(Call& c, const std::string& id, const std::string& component,
                    const std::string& interface, const std::string& context, int line,
                    const std::string& file) {
  c.reply.error("Guest OS type '" + id + "' is invalid", kObjectNotFound, component, interface,
                true, context, line, file);
}

std::string canonical_bus(const std::string& add) {
  // "SATA" comes back as "sata", the form the exact comparisons in default_model, port_count_range
  // and the model table need.
  std::string b = lower(add);
  for (const char* known : {"ide", "sata", "scsi", "floppy", "sas", "usb", "pcie", "virtio"}) {
    if (b == known) return b;
  }
  return "";
}

std::string canonical_model(const std::string& model, int* number) {
  std::string m = lower(model);
  for (const auto& k : kModels) {
    // The bare word "virtio" is an alias: "VirtIO" is lowered, matches here and returns
    // "VirtioSCSI" with number 11. The number is optional and is written only on a match.
    if (lower(k.name) == m || (m == "virtio" && std::string(k.name) == "VirtioSCSI")) {
      if (number) *number = k.number;
      return k.name;
    }
  }
  return "";
}

bool model_fits_bus(const std::string& model, const std::string& bus) {
  for (const auto& k : kModels) {
    // The first entry with that name settles it: "NVMe" fits "pcie" and nothing else. A name that
    // isn't in the table fits no bus.
    if (model == k.name) return bus == k.bus;
  }
  return false;
}

std::string default_model(const std::string& bus) {
  if (bus == "ide") return "PIIX4";
  if (bus == "sata") return "IntelAhci";
  if (bus == "floppy") return "I82078";
  if (bus == "sas") return "LsiLogicSas";
  if (bus == "usb") return "USB";
  if (bus == "pcie") return "NVMe";
  if (bus == "virtio") return "VirtioSCSI";
  // Serves "scsi" and also any bus not listed above, so an unknown bus has to be rejected before
  // this call.
  return "LsiLogic";
}

void port_count_range(const std::string& bus, unsigned long& lo, unsigned long& hi) {
  // The start value of one port stays in force for floppy and for unknown buses. Equal limits mean
  // a fixed count, as with 2 for ide and 16 for scsi.
  lo = hi = 1;
  if (bus == "sata") lo = 1, hi = 30;
  if (bus == "ide") lo = hi = 2;
  if (bus == "scsi") lo = hi = 16;
  if (bus == "sas" || bus == "pcie") lo = 1, hi = 255;
  if (bus == "usb") lo = 1, hi = 8;
  if (bus == "virtio") lo = 1, hi = 256;
}

int controller_ports(const Controller& c) {
  // An explicit count wins; the rest are defaults for a controller that has none. They are not the
  // limits from port_count_range: sas starts with 8 ports but may have 255.
  if (c.ports > 0) return c.ports;
  std::string b = lower(c.bus);
  if (b == "ide") return 2;
  if (b == "sata") return 30;
  if (b == "scsi") return 16;
  if (b == "sas" || b == "usb") return 8;
  return 1;
}

int devices_per_port(const Controller& c) {
  std::string b = lower(c.bus);
  // Together with the port count this sets the slots that showvminfo lists: an ide controller with
  // 2 ports has 4, a sata controller with 30 ports has 30.
  return b == "ide" || b == "floppy" ? 2 : 1;
}

bool check_modifyvm_value(Call& c, const std::string& key, std::string& v, const Machine& m) {
  // The key comes without dashes; they are added here so that messages show the option as the user
  // would type it.
  const std::string opt = "--" + key;
  // Always gives false, so a branch can report and refuse in one return statement.
  auto argument_error = [&](const std::string& text) {
    c.reply.plain_error(text);
    return false;
  };
  unsigned long n = 0;
  if (key == "memory" || key == "cpus" || key == "cpuexecutioncap" || key == "vram" ||
      key == "nicspeed1") {
    if (!parse_uint(v, n)) {
      bad_value_format(c, opt);
      return false;
    }
    // Stores the number in plain decimal before the range checks, so "0x400" becomes "1024".
    // showvminfo prints several of these properties unquoted and unconverted, and would otherwise
    // repeat the typed form.
    v = std::to_string(n);
    if (key == "memory" && (n < kMinMemoryMb || n > kMaxMemoryMb)) {
      c.reply.error("Invalid RAM size: " + std::to_string(n) + " MB (must be in range [" +
                        std::to_string(kMinMemoryMb) + ", " + std::to_string(kMaxMemoryMb) +
                        "] MB)",
                    kInvalidArg, "SessionMachine", "IMachine", true,
                    "COMSETTER(MemorySize)(ValueUnion.u32)", 805, "VBoxManageModifyVM.cpp");
      return false;
    }
    if (key == "cpus" && (n < 1 || n > kMaxGuestCpus)) {
      range_error(c, "virtual CPU count", n, 1, kMaxGuestCpus, "",
                  "COMSETTER(CPUCount)(ValueUnion.u32)", 868);
      return false;
    }
    if (key == "cpuexecutioncap" && (n < 1 || n > 100)) {
      range_error(c, "CPU execution cap value", n, 1, 100, "",
                  "COMSETTER(CPUExecutionCap)(ValueUnion.u32)", 895);
      return false;
    }
    // Only an upper limit is tested, since 0 is allowed and the number is unsigned.
    if (key == "vram" && n > 256) {
      range_error(c, "VRAM size", n, 0, 256, " MB", "COMSETTER(VRAMSize)(ValueUnion.u32)", 1012);
      return false;
    }
    // nicspeed1 gets here without a range check of its own: any number that parse_uint accepts
    // will do.
    return true;
  }
  if (one_of(key, {"acpi", "ioapic", "cableconnected1", "natdnsproxy1", "usb", "usbehci", "usbxhci",
                   "hwvirtex", "pae", "vrde"})) {
    // Nothing but these two words passes; "yes" or "1" counts as a format error, not as an invalid
    // value.
    if (v != "on" && v != "off") {
      bad_value_format(c, opt);
      return false;
    }
    return true;
  }
  if (key == "boot1" || key == "boot2" || key == "boot3" || key == "boot4") {
    if (!one_of(v, {"none", "floppy", "dvd", "disk", "net"}))
      return argument_error("Invalid boot device '" + v + "'");
    return true;
  }
  if (key == "nic1") {
    if (!one_of(v, {"none", "null", "nat", "bridged", "intnet", "hostonly", "hostonlynet",
                    "generic", "natnetwork", "cloud"}))
      return argument_error("Invalid type '" + v + "' specfied for NIC 1");
    return true;
  }
  if (key == "nictype1") {
    if (!one_of(v, {"Am79C970A", "Am79C973", "Am79C960", "82540EM", "82543GC", "82545EM", "virtio",
                    "usbnet"}))
      return argument_error("Invalid NIC type '" + v + "' specified for NIC 1");
    return true;
  }
  if (key == "audio" || key == "audio-driver") {
    // Both keys share the list, and the message uses the one given: a bad "audio-driver" is
    // reported as "--audio-driver".
    if (!one_of(v,
                {"none", "null", "default", "oss", "alsa", "pulse", "coreaudio", "dsound", "was"}))
      return argument_error("Invalid " + opt + " argument '" + v + "'");
    return true;
  }
  if (key == "clipboard" || key == "clipboard-mode" || key == "draganddrop") {
    if (!one_of(v, {"disabled", "hosttoguest", "guesttohost", "bidirectional"}))
      return argument_error("Invalid " + opt + " argument '" + v + "'");
    return true;
  }
  if (key == "bridgeadapter1") {
    // Only an empty name is refused; the host's interfaces are not consulted.
    if (v.empty()) {
      c.reply.error("Empty or null bridged interface name is not valid", kInvalidArg,
                    "NetworkAdapterWrap", "INetworkAdapter", true,
                    "COMSETTER(BridgedInterface)(Bstr(ValueUnion.psz).raw())", 1727,
                    "VBoxManageModifyVM.cpp");
      return false;
    }
    return true;
  }
  if (key == "nicbandwidthgroup1") {
    // "none" needs no lookup. Other names must match a bandwidth group the machine already has, so
    // the group has to be created before an adapter can refer to it.
    if (v == "none") return true;
    for (const auto& g : m.bw_groups) {
      if (g.name == v) return true;
    }
    c.reply.error("Could not find a bandwidth group named '" + v + "'", kObjectNotFound,
                  "BandwidthControlWrap", "IBandwidthControl", true,
                  "GetBandwidthGroup(Bstr(ValueUnion.psz).raw(), bwGroup.asOutParam())", 1860,
                  "VBoxManageModifyVM.cpp");
    return false;
  }
  if (key == "vrdeauthtype") {
    if (!one_of(v, {"null", "external", "guest"}))
      return argument_error("Invalid --vrdeauthtype argument '" + v + "'");
    return true;
  }
  if (key == "vrdeport") {
    if (!valid_ports(v)) {
      // The server refuses the port list without an error text of its own.
      c.reply.error_without_info(
          kInvalidArg, "Invalid argument value",
          "SetVRDEProperty(Bstr(\"TCP/Ports\").raw(), Bstr(ValueUnion.psz).raw())", 2983,
          "VBoxManageModifyVM.cpp");
      return false;
    }
    return true;
  }
  if (key == "vrdeextpack") {
    // The pack's own name is valid only while the settings say it is installed; the two reserved
    // words pass either way.
    if (v == "default" || v == "null" || (c.settings.extpack && v == c.settings.extpack_name()))
      return true;
    c.reply.error("Extension pack '" + v + "' does not exist", kObjectNotFound, "SessionMachine",
                  "IVRDEServer", true, "COMSETTER(VRDEExtPack)(Bstr(ValueUnion.psz).raw())", 2930,
                  "VBoxManageModifyVM.cpp");
    return false;
  }
  if (key == "vrdeauthlibrary") {
    if (v.empty()) return argument_error("Invalid --vrdeauthlibrary argument ''");
    return true;
  }
  if (key == "vrdeproperty") {
    size_t eq = v.find('=');
    // A name must stand before the equals sign: "=x" is refused, while "a=" passes with an empty
    // value.
    if (eq == std::string::npos || eq == 0)
      return argument_error("Invalid --vrdeproperty argument '" + v + "'");
    return true;
  }
  if (key == "uart1" || key == "uart2" || key == "lpt1" || key == "lpt2") {
    // The number is checked but not rewritten, so "0x3F8" stays as typed, unlike the numeric
    // options at the top.
    if (v != "off" && !parse_uint(v, n)) return argument_error("Invalid argument '" + v + "'");
    return true;
  }
  // Keys without a rule are accepted, so an unknown option has to be caught by the caller.
  return true;
}

}  // namespace emu
