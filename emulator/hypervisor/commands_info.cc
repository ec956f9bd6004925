// Read-only commands: --version, list, showhdinfo, debugvm.
#include <dirent.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "emulator/hypervisor/commands.h"
#include "emulator/hypervisor/emu_util.h"
#include "emulator/hypervisor/guest.h"

namespace emu {

namespace {

// Backslashes are escaped along with quotes, so a reader can tell where the name ends even if it
// contains either character.
std::string q(const std::string& v) {
  std::string out = "\"";
  for (char ch : v) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// Pads with blanks up to the width; a label that is already as long or longer is returned whole
// and not cut.
std::string pad(const std::string& label, size_t width) {
  std::string s = label;
  while (s.size() < width) s += ' ';
  return s;
}

// Dividing by 1024 before multiplying keeps the product small. With 4096-byte pages, 2097152 pages
// become 2048, then 8388608, then 8192 megabytes. A remainder of fewer than 1024 pages is dropped.
long mem_mb(int name) { return sysconf(name) / 1024 * sysconf(_SC_PAGESIZE) / 1024; }

std::string storage_format(const std::string& path) {
  // Judges by the extension alone and does not open the file. Without a dot the substring starts
  // at the end and is empty, which falls through to RAW; "/d/a.VDI" gives ".vdi" and so VDI.
  std::string ext = lower(path.substr(
      path.find_last_of('.') == std::string::npos ? path.size() : path.find_last_of('.')));
  if (ext == ".vdi") return "VDI";
  if (ext == ".vmdk") return "VMDK";
  if (ext == ".vhd") return "VHD";
  return "RAW";
}

// Shared by list and showhdinfo, so both print a medium in the same layout. All figures are taken
// from the host file at the time of the call.
std::string medium_info(Session& s, const Medium& md) {
  long long size = file_size(md.path);
  // Rounds up to whole megabytes: 1 byte gives 1, and 1048577 bytes give 2. A negative size means
  // the file could not be measured and is shown as 0 and inaccessible.
  long long mb = size < 0 ? 0 : (size + (1 << 20) - 1) >> 20;
  std::string o;
  o += pad("UUID:", 16) + md.uuid + "\n";
  o += pad("Parent UUID:", 16) + "base\n";
  o += pad("State:", 16) + (size < 0 ? "inaccessible" : "created") + "\n";
  if (size < 0) {
    std::string access = medium_access_error(md.path);
    // The message's first line break becomes a blank, so that the text around it stays on the
    // labelled row.
    access[access.find('\n')] = ' ';
    o += pad("Access Error:", 16) + access + "\n";
  }
  o += pad("Type:", 16) + (md.type == "disk" ? "normal (base)" : "readonly") + "\n";
  o += pad("Location:", 16) + md.path + "\n";
  o += pad("Storage format:", 16) + storage_format(md.path) + "\n";
  o += pad("Format variant:", 16) + "dynamic default\n";
  o += pad("Capacity:", 16) + std::to_string(mb) + " MBytes\n";
  o += pad("Size on disk:", 16) + std::to_string(mb) + " MBytes\n";
  o += pad("Encryption:", 16) + "disabled\n";
  // The first user gets the label and later ones 16 blanks, so the machine names line up. With no
  // users the row is left out altogether.
  bool first = true;
  for (Machine* m : s.users_of(md.path)) {
    std::string line = m->name + " (UUID: " + m->uuid + ")";
    for (const auto& sn : m->snapshots) line += " [" + sn.name + " (UUID: " + sn.uuid + ")]";
    o += (first ? pad("In use by VMs:", 16) : std::string(16, ' ')) + line + "\n";
    first = false;
  }
  return o;
}

std::string bridged_interfaces() {
  std::vector<std::string> names;
  // If the directory cannot be opened, the names stay empty and the fallback below takes over.
  if (DIR* d = opendir("/sys/class/net")) {
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "lo") names.push_back(n);
    }
    closedir(d);
  }
  // Guarantees at least one entry, so a host without a visible adapter still lists one.
  if (names.empty()) names.push_back("eth0");
  std::string o;
  int i = 0;
  for (const auto& n : names) {
    // Puts a blank line between entries: i is still 0 for the first, because it is raised further
    // down when the GUID is made.
    if (i) o += "\n";
    char guid[64];
    // The GUID is just the running number, so the first adapter ends in 000000000001. It depends
    // on the order in which the directory was read, not on the adapter.
    snprintf(guid, sizeof(guid), "00000000-0000-0000-0000-%012d", ++i);
    o += pad("Name:", 17) + n + "\n" + pad("GUID:", 17) + guid + "\n" + pad("DHCP:", 17) +
         "Disabled\n" + pad("IPAddress:", 17) + "0.0.0.0\n" + pad("NetworkMask:", 17) +
         "0.0.0.0\n" + pad("IPV6Address:", 17) + "\nIPV6NetworkMaskPrefixLength: 0\n" +
         pad("HardwareAddress:", 17) + "00:00:00:00:00:00\n" + pad("MediumType:", 17) +
         "Ethernet\n" + pad("Wireless:", 17) + "No\n" + pad("Status:", 17) + "Up\n" +
         "VBoxNetworkName: HostInterfaceNetworking-" + n + "\n";
  }
  return o;
}

}  // namespace

void cmd_version(Call& c) { c.reply.out += c.settings.version + "\n"; }

void cmd_list(Call& c) {
  std::string what = c.args.size() > 1 ? c.args[1] : "";
  // The long option is accepted in front of the subcommand and merely skipped; the output is the
  // same with and without it.
  if (what == "-l" || what == "--long") what = c.args.size() > 2 ? c.args[2] : "";
  Reply& r = c.reply;
  struct utsname u;
  uname(&u);
  if (what == "hostinfo") {
    // A positive setting replaces the host's processor count. The one number n is used for all
    // four counts and for the per-processor rows.
    int n = c.settings.processors > 0 ? c.settings.processors
                                      : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    r.out += "Host Information:\n\nHost time: " + iso_time(wall_now()) + "Z\n";
    r.out += "Processor online count: " + std::to_string(n) + "\n";
    r.out += "Processor count: " + std::to_string(n) + "\n";
    r.out += "Processor online core count: " + std::to_string(n) + "\n";
    r.out += "Processor core count: " + std::to_string(n) + "\n";
    for (const char* f : {"HW virtualization", "PAE", "long mode", "nested paging",
                          "unrestricted guest", "nested HW virtualization"}) {
      r.out += std::string("Processor supports ") + f + ": yes\n";
    }
    for (int i = 0; i < n; ++i) {
      r.out += "Processor#" + std::to_string(i) + " speed: 3400 MHz\n";
      r.out += "Processor#" + std::to_string(i) + " description: Emulated CPU @ 3.40GHz\n";
    }
    r.out += "Memory size: " + std::to_string(mem_mb(_SC_PHYS_PAGES)) + " MByte\n";
    r.out += "Memory available: " + std::to_string(mem_mb(_SC_AVPHYS_PAGES)) + " MByte\n";
    r.out += "Operating system: Linux\n";
    r.out += std::string("Operating system version: ") + u.release + "\n";
  } else if (what == "extpacks") {
    if (!c.settings.extpack) {
      r.out += "Extension Packs: 0\n";
    } else {
      r.out += "Extension Packs: 1\nPack no. 0:   " + c.settings.extpack_name() + "\n";
      r.out += "Version:      " + c.settings.number() + "\n";
      r.out += "Revision:     " + c.settings.revision() + "\n";
      r.out +=
          "Edition:      \n"
          "Description:  Oracle Cloud Infrastructure integration, Host Webcam, VirtualBox RDP, "
          "PXE ROM, Disk Encryption, NVMe, full VM encryption.\n"
          "VRDE Module:  VBoxVRDP\nCrypto Module: VBoxPuelCrypto\nUsable:       true\n"
          "Why unusable: \n";
    }
  } else if (what == "systemproperties") {
    const char* home = getenv("HOME");
    std::string api = c.settings.number();
    // Turns a number such as 1.2.3 into 1_2 by cutting the last part and replacing the remaining
    // dot. The guard matters because the replacement needs a dot to be present; otherwise the
    // number is printed unchanged.
    if (c.settings.version_known()) {
      api = api.substr(0, api.rfind('.'));
      api[api.find('.')] = '_';
    }
    r.out += pad("API version:", 33) + api + "\n";
    r.out += pad("Minimum guest RAM size:", 33) + std::to_string(kMinMemoryMb) + " Megabytes\n";
    r.out += pad("Maximum guest RAM size:", 33) + std::to_string(kMaxMemoryMb) + " Megabytes\n";
    r.out += pad("Minimum guest CPU count:", 33) + "1\n";
    r.out += pad("Maximum guest CPU count:", 33) + std::to_string(kMaxGuestCpus) + "\n";
    r.out += pad("Default machine folder:", 33) + (home ? home : "") + "/VirtualBox VMs\n";
    r.out += pad("Exclusive HW virtualization use:", 33) + "on\n";
    r.out += pad("Default hard disk format:", 33) + "VDI\n";
    r.out += pad("VRDE auth library:", 33) + "VBoxAuth\n";
    r.out += pad("Remote desktop ExtPack:", 33) +
             (c.settings.extpack ? c.settings.extpack_name() : "") + "\n";
    r.out += pad("Log history count:", 33) + "3\n";
    r.out += pad("Default Guest Additions ISO:", 33) + c.settings.additions_iso + "\n";
    r.out += pad("Logging Level:", 33) + "all\n";
  } else if (what == "bridgedifs") {
    r.out += bridged_interfaces();
  } else if (what == "vms" || what == "runningvms") {
    // One loop serves both lists: "vms" takes all machines, "runningvms" just those whose state
    // counts as online.
    for (const auto& m : c.session.machines) {
      if (what == "vms" || state_online(m.state)) r.out += q(m.name) + " {" + m.uuid + "}\n";
    }
    // Its name was in the file that is gone.
    if (what == "vms") {
      for (const auto& m : c.session.inaccessible) r.out += "\"<inaccessible>\" {" + m.uuid + "}\n";
    }
  } else if (what == "hdds" || what == "dvds" || what == "floppies") {
    // Translates the plural subcommand into the type word that the session's media carry.
    std::string kind = what == "hdds" ? "disk" : what == "dvds" ? "dvd" : "floppy";
    for (const auto& md : c.session.media) {
      if (md.type == kind) r.out += medium_info(c.session, md) + "\n";
    }
  } else {
    r.syntax_error("Unknown subcommand: " + what);
  }
}

void cmd_showhdinfo(Call& c) {
  // A kind word is skipped only after showmediuminfo and only if another word follows. So
  // "showmediuminfo disk" looks for a medium called disk, and "showmediuminfo disk a.vdi" looks
  // for a.vdi.
  size_t i = 1;
  if (c.args[0] == "showmediuminfo" && c.args.size() > 2 &&
      (c.args[1] == "disk" || c.args[1] == "dvd" || c.args[1] == "floppy")) {
    i = 2;
  }
  if (c.args.size() <= i) return c.reply.syntax_error("Disk name or UUID required");
  const std::string& key = c.args[i];
  // Registered media come first, so their stored UUID is printed; the argument is treated as a
  // file path only when this lookup finds nothing.
  if (Medium* md = c.session.find_medium(key)) {
    c.reply.out += medium_info(c.session, *md);
    return;
  }
  std::string path = absolute_path(key);
  if (!file_exists(path)) {
    c.reply.error("Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                  kFileError, "MediumWrap", "IMedium", true,
                  "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                  "fForceNewUuidOnOpen, pMedium.asOutParam())",
                  187, "VBoxManageDisk.cpp");
    return;
  }
  // Opening an unregistered image only lasts for this call.
  Medium tmp{"disk", new_uuid(), path};
  c.reply.out += medium_info(c.session, tmp);
}

void cmd_debugvm(Call& c) {
  if (c.args.size() < 3) return c.reply.syntax_error("Missing arguments");
  Machine* m = c.session.find(c.args[1]);
  if (!m) return c.reply.machine_not_found(c.args[1], "debugvm");
  if (c.args[2] != "statistics")
    return c.reply.syntax_error("Invalid parameter '" + c.args[2] + "'");
  // Statistics exist for a machine in use, so a known but unlocked machine gets a plain error and
  // not an empty document.
  if (!machine_locked(*m))
    return c.reply.plain_error("Machine '" + m->name + "' is not currently running.");
  std::string pattern = "*";
  bool reset = false;
  for (size_t i = 3; i < c.args.size(); ++i) {
    // The pattern's value is consumed with ++i. A --pattern at the very end has no value and
    // leaves the default, which matches all counters.
    if (c.args[i] == "--pattern" && i + 1 < c.args.size()) pattern = c.args[++i];
    if (c.args[i] == "--reset") reset = true;
  }
  if (reset) return;
  GuestState gs;
  std::string text;
  // If the state file cannot be read, the freshly constructed GuestState supplies the figures and
  // the command still answers.
  if (read_file(m->guest_state_path(), text)) gs.from_text(text);
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
  // An unset nic1 counts as nat, so the counters are left out only when the adapter was set to
  // none.
  if (m->prop("nic1", "nat") != "none") {
    struct {
      const char* name;
      double value;
    } counters[] = {{"/Devices/e1000#0/ReceiveBytes", gs.rx},
                    {"/Devices/e1000#0/TransmitBytes", gs.tx}};
    for (const auto& ct : counters) {
      if (fnmatch(pattern.c_str(), ct.name, 0) != 0) continue;
      char line[256];
      // The counters are doubles; this format prints them as whole numbers without an exponent,
      // however large they are.
      snprintf(line, sizeof(line), "<Counter c=\"%.0f\" unit=\"bytes\" name=\"%s\"/>\n", ct.value,
               ct.name);
      xml += line;
    }
  }
  // The closing tag is added even when no counter matched, so the result is then an empty but
  // complete document.
  xml += "</Statistics>\n";
  c.reply.out += xml + "\n";
}

}  // namespace emu
