// Read-only commands: --version, list, showvminfo, showhdinfo, debugvm.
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

std::string q(const std::string& v) {
  std::string out = "\"";
  for (char ch : v) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

std::string kv(const std::string& key, const std::string& value) { return key + "=" + q(value) + "\n"; }

std::string pad(const std::string& label, size_t width) {
  std::string s = label;
  while (s.size() < width) s += ' ';
  return s;
}

long mem_mb(int name) { return sysconf(name) / 1024 * sysconf(_SC_PAGESIZE) / 1024; }

int default_ports(const Controller& c) {
  if (c.ports > 0) return c.ports;
  std::string b = lower(c.bus);
  if (b == "ide") return 2;
  if (b == "sata") return 30;
  if (b == "scsi") return 16;
  if (b == "sas") return 8;
  return 1;
}

int devices_per_port(const Controller& c) {
  std::string b = lower(c.bus);
  return b == "ide" || b == "floppy" ? 2 : 1;
}

std::string medium_uuid(Session& s, const std::string& path) {
  Medium* md = s.find_medium(path);
  return md ? md->uuid : "";
}

void snapshot_mr(const Machine& m, const std::string& parent, const std::string& suffix,
                 std::string& out) {
  int n = 0;
  for (const auto& sn : m.snapshots) {
    if (sn.parent != parent) continue;
    std::string sfx = parent.empty() ? "" : suffix + "-" + std::to_string(++n);
    out += kv("SnapshotName" + sfx, sn.name);
    out += kv("SnapshotUUID" + sfx, sn.uuid);
    if (!sn.description.empty()) out += kv("SnapshotDescription" + sfx, sn.description);
    if (sn.uuid == m.current_snapshot) {
      out += kv("CurrentSnapshotName", sn.name);
      out += kv("CurrentSnapshotUUID", sn.uuid);
      out += kv("CurrentSnapshotNode", "SnapshotName" + sfx);
    }
    snapshot_mr(m, sn.uuid, sfx, out);
  }
}

std::string machine_readable(Session& s, const Machine& m) {
  std::string o;
  o += kv("name", m.name);
  o += kv("groups", "/");
  o += kv("ostype", m.ostype);
  o += kv("UUID", m.uuid);
  o += kv("CfgFile", m.cfg_file);
  o += kv("SnapFldr", m.dir() + "/Snapshots");
  o += kv("LogFldr", m.dir() + "/Logs");
  o += kv("hardwareuuid", m.uuid);
  o += "memory=" + m.prop("memory", "128") + "\n";
  o += kv("pagefusion", "off");
  o += "vram=8\n";
  o += "cpuexecutioncap=" + m.prop("cpuexecutioncap", "100") + "\n";
  o += kv("hpet", "off");
  o += kv("chipset", "piix3");
  o += kv("firmware", "BIOS");
  o += "cpus=" + m.prop("cpus", "1") + "\n";
  o += kv("pae", "on");
  o += kv("longmode", m.ostype.find("_64") != std::string::npos ? "on" : "off");
  o += kv("bootmenu", "messageandmenu");
  for (int i = 1; i <= 4; ++i) {
    static const char* kDefault[] = {"floppy", "dvd", "disk", "none"};
    std::string k = "boot" + std::to_string(i);
    o += kv(k, m.prop(k, kDefault[i - 1]));
  }
  o += kv("acpi", m.prop("acpi", "on"));
  o += kv("ioapic", m.prop("ioapic", "on"));
  o += kv("biosapic", "apic");
  o += "biossystemtimeoffset=0\n";
  o += kv("rtcuseutc", "off");
  o += kv("hwvirtex", m.prop("hwvirtex", "on"));
  o += kv("nestedpaging", "on");
  o += kv("largepages", "on");
  o += kv("vtxvpid", "on");
  o += kv("vtxux", "on");
  o += kv("VMState", m.state);
  o += kv("VMStateChangeTime", iso_time(m.state_time));
  if (!m.state_file.empty()) o += kv("VMStateFile", m.state_file);
  o += kv("graphicscontroller", "vboxvga");
  o += "monitorcount=1\n";
  for (size_t i = 0; i < m.controllers.size(); ++i) {
    const Controller& c = m.controllers[i];
    std::string n = std::to_string(i);
    o += kv("storagecontrollername" + n, c.name);
    o += kv("storagecontrollertype" + n, c.model);
    o += kv("storagecontrollerinstance" + n, "0");
    o += kv("storagecontrollermaxportcount" + n, std::to_string(default_ports(c)));
    o += kv("storagecontrollerportcount" + n, std::to_string(default_ports(c)));
    o += kv("storagecontrollerbootable" + n, "on");
  }
  for (const auto& c : m.controllers) {
    for (int p = 0; p < default_ports(c); ++p) {
      for (int d = 0; d < devices_per_port(c); ++d) {
        std::string key = c.name + "-" + std::to_string(p) + "-" + std::to_string(d);
        const Attachment* att = nullptr;
        for (const auto& a : m.attachments) {
          if (a.controller == c.name && a.port == p && a.device == d) att = &a;
        }
        if (!att) {
          o += q(key) + "=" + q("none") + "\n";
          continue;
        }
        o += q(key) + "=" + q(att->medium) + "\n";
        std::string id = medium_uuid(s, att->medium);
        if (!id.empty()) {
          o += q(c.name + "-ImageUUID-" + std::to_string(p) + "-" + std::to_string(d)) + "=" + q(id) + "\n";
        }
        if (att->type == "dvddrive") {
          o += q(c.name + "-IsEjected-" + std::to_string(p) + "-" + std::to_string(d)) + "=" + q("off") + "\n";
        }
      }
    }
  }
  std::string nic = m.prop("nic1", "nat");
  o += kv("natnet1", "nat");
  o += kv("macaddress1", "080027" + m.uuid.substr(0, 6));
  o += kv("cableconnected1", m.prop("cableconnected1", "on"));
  o += kv("nic1", nic);
  if (nic == "bridged") o += kv("bridgeadapter1", m.prop("bridgeadapter1"));
  o += kv("nictype1", "82540EM");
  o += kv("nicspeed1", m.prop("nicspeed1", "0"));
  if (!m.prop("nicbandwidthgroup1").empty()) o += kv("nicbandwidthgroup1", m.prop("nicbandwidthgroup1"));
  for (size_t i = 0; i < m.natpf.size(); ++i) {
    o += kv("Forwarding(" + std::to_string(i) + ")", m.natpf[i]);
  }
  for (int i = 2; i <= 8; ++i) o += kv("nic" + std::to_string(i), "none");
  o += kv("uart1", m.prop("uart1", "off"));
  o += kv("uart2", m.prop("uart2", "off"));
  o += kv("lpt1", m.prop("lpt1", "off"));
  o += kv("lpt2", m.prop("lpt2", "off"));
  o += kv("audio", m.prop("audio", "default"));
  o += kv("clipboard", m.prop("clipboard", "disabled"));
  o += kv("draganddrop", m.prop("draganddrop", "disabled"));
  std::string vrde = m.prop("vrde", "off");
  o += kv("vrde", vrde);
  if (vrde == "on") {
    o += kv("vrdeport", m.prop("vrdeport", "3389"));
    o += kv("vrdeaddress", m.prop("vrdeaddress", "0.0.0.0"));
    o += kv("vrdeauthtype", m.prop("vrdeauthtype", "null"));
  }
  o += kv("usb", m.prop("usb", "off"));
  for (size_t i = 0; i < m.shared_folders.size(); ++i) {
    std::string n = std::to_string(i + 1);
    o += kv("SharedFolderNameMachineMapping" + n, m.shared_folders[i].name);
    o += kv("SharedFolderPathMachineMapping" + n, m.shared_folders[i].path);
  }
  for (size_t i = 0; i < m.bw_groups.size(); ++i) {
    const BandwidthGroup& g = m.bw_groups[i];
    o += "BandwidthGroup" + std::to_string(i) + "=" + q(g.name) + "," + g.type + "," +
         std::to_string(g.limit) + "\n";
  }
  o += kv("description", m.description);
  o += snapshots_machine_readable(m);
  o += "GuestMemoryBalloon=0\n";
  return o;
}

}  // namespace

std::string snapshots_machine_readable(const Machine& m) {
  std::string out;
  snapshot_mr(m, "", "", out);
  return out;
}

namespace {

std::string human(const Machine& m) {
  std::string o;
  o += pad("Name:", 28) + m.name + "\n";
  o += pad("Guest OS:", 28) + m.ostype + "\n";
  o += pad("UUID:", 28) + m.uuid + "\n";
  o += pad("Config file:", 28) + m.cfg_file + "\n";
  o += pad("Memory size:", 28) + m.prop("memory", "128") + "MB\n";
  o += pad("Number of CPUs:", 28) + m.prop("cpus", "1") + "\n";
  o += pad("State:", 28) + state_long_name(m.state) + " (since " + iso_time(m.state_time) + ")\n";
  return o;
}

std::string storage_format(const std::string& path) {
  std::string ext = lower(path.substr(path.find_last_of('.') == std::string::npos ? path.size() : path.find_last_of('.')));
  if (ext == ".vdi") return "VDI";
  if (ext == ".vmdk") return "VMDK";
  if (ext == ".vhd") return "VHD";
  return "RAW";
}

std::string medium_info(Session& s, const Medium& md) {
  long long size = file_size(md.path);
  long long mb = size < 0 ? 0 : (size + (1 << 20) - 1) >> 20;
  std::string o;
  o += pad("UUID:", 16) + md.uuid + "\n";
  o += pad("Parent UUID:", 16) + "base\n";
  o += pad("State:", 16) + (size < 0 ? "inaccessible" : "created") + "\n";
  o += pad("Type:", 16) + (md.type == "disk" ? "normal (base)" : "readonly") + "\n";
  o += pad("Location:", 16) + md.path + "\n";
  o += pad("Storage format:", 16) + storage_format(md.path) + "\n";
  o += pad("Format variant:", 16) + "dynamic default\n";
  o += pad("Capacity:", 16) + std::to_string(mb) + " MBytes\n";
  o += pad("Size on disk:", 16) + std::to_string(mb) + " MBytes\n";
  o += pad("Encryption:", 16) + "disabled\n";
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
  if (DIR* d = opendir("/sys/class/net")) {
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "lo") names.push_back(n);
    }
    closedir(d);
  }
  if (names.empty()) names.push_back("eth0");
  std::string o;
  int i = 0;
  for (const auto& n : names) {
    if (i) o += "\n";
    char guid[64];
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
  if (what == "-l" || what == "--long") what = c.args.size() > 2 ? c.args[2] : "";
  Reply& r = c.reply;
  struct utsname u;
  uname(&u);
  if (what == "hostinfo") {
    int n = c.settings.processors;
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
      r.out += "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\n"
               "Version:      7.1.4\nRevision:     165100\nEdition:      \n"
               "Description:  Oracle Cloud Infrastructure integration, Host Webcam, VirtualBox RDP, "
               "PXE ROM, Disk Encryption, NVMe, full VM encryption.\n"
               "VRDE Module:  VBoxVRDP\nCrypto Module: VBoxPuelCrypto\nUsable:       true\n"
               "Why unusable: \n";
    }
  } else if (what == "systemproperties") {
    const char* home = getenv("HOME");
    r.out += pad("API version:", 33) + "7_1\n";
    r.out += pad("Minimum guest RAM size:", 33) + "4 Megabytes\n";
    r.out += pad("Maximum guest RAM size:", 33) + "2097152 Megabytes\n";
    r.out += pad("Maximum guest CPU count:", 33) + "64\n";
    r.out += pad("Default machine folder:", 33) + (home ? home : "") + "/VirtualBox VMs\n";
    r.out += pad("Exclusive HW virtualization use:", 33) + "on\n";
    r.out += pad("Default hard disk format:", 33) + "VDI\n";
    r.out += pad("VRDE auth library:", 33) + "VBoxAuth\n";
    r.out += pad("Remote desktop ExtPack:", 33) +
             (c.settings.extpack ? "Oracle VM VirtualBox Extension Pack" : "") + "\n";
    r.out += pad("Log history count:", 33) + "3\n";
    r.out += pad("Default Guest Additions ISO:", 33) + c.settings.additions_iso + "\n";
    r.out += pad("Logging Level:", 33) + "all\n";
  } else if (what == "bridgedifs") {
    r.out += bridged_interfaces();
  } else if (what == "vms" || what == "runningvms") {
    for (const auto& m : c.session.machines) {
      if (what == "vms" || state_online(m.state)) r.out += q(m.name) + " {" + m.uuid + "}\n";
    }
  } else if (what == "hdds" || what == "dvds" || what == "floppies") {
    std::string kind = what == "hdds" ? "disk" : what == "dvds" ? "dvd" : "floppy";
    for (const auto& md : c.session.media) {
      if (md.type == kind) r.out += medium_info(c.session, md) + "\n";
    }
  } else {
    r.syntax_error("Unknown subcommand: " + what);
  }
}

void cmd_showvminfo(Call& c) {
  if (c.args.size() < 2) return c.reply.syntax_error("Missing VM name");
  Machine* m = c.session.find(c.args[1]);
  if (!m) return c.reply.machine_not_found(c.args[1], "showvminfo");
  bool mr = false;
  for (const auto& a : c.args) mr = mr || a == "--machinereadable";
  c.reply.out += mr ? machine_readable(c.session, *m) : human(*m);
}

void cmd_showhdinfo(Call& c) {
  size_t i = 1;
  if (c.args[0] == "showmediuminfo" && c.args.size() > 2 &&
      (c.args[1] == "disk" || c.args[1] == "dvd" || c.args[1] == "floppy")) {
    i = 2;
  }
  if (c.args.size() <= i) return c.reply.syntax_error("Disk name or UUID required");
  const std::string& key = c.args[i];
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
  if (c.args[2] != "statistics") return c.reply.syntax_error("Invalid parameter '" + c.args[2] + "'");
  if (!machine_locked(*m)) return c.reply.plain_error("Machine '" + m->name + "' is not currently running.");
  std::string pattern = "*";
  bool reset = false;
  for (size_t i = 3; i < c.args.size(); ++i) {
    if (c.args[i] == "--pattern" && i + 1 < c.args.size()) pattern = c.args[++i];
    if (c.args[i] == "--reset") reset = true;
  }
  if (reset) return;
  GuestState gs;
  std::string text;
  if (read_file(m->guest_state_path(), text)) gs.from_text(text);
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
  if (m->prop("nic1", "nat") != "none") {
    struct {
      const char* name;
      double value;
    } counters[] = {{"/Devices/e1000#0/ReceiveBytes", gs.rx}, {"/Devices/e1000#0/TransmitBytes", gs.tx}};
    for (const auto& ct : counters) {
      if (fnmatch(pattern.c_str(), ct.name, 0) != 0) continue;
      char line[256];
      snprintf(line, sizeof(line), "<Counter c=\"%.0f\" unit=\"bytes\" name=\"%s\"/>\n", ct.value, ct.name);
      xml += line;
    }
  }
  xml += "</Statistics>\n";
  c.reply.out += xml + "\n";
}

}  // namespace emu
