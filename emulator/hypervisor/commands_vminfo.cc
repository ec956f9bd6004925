// showvminfo, in the machine-readable and the human form.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "emulator/hypervisor/commands.h"
#include "emulator/hypervisor/emu_util.h"
#include "emulator/hypervisor/vm_process.h"

namespace emu {

namespace {

// Turns a machine record into the text of showvminfo, either as key=value lines for scripts or as
// a short table for people. Strings are quoted with quotes and backslashes escaped, while plain
// numbers are mostly written bare. Asking can also change the machine: a pending delayed power-up
// failure counts down with each query, and when it reaches zero the VM process is ended before the
// text is built, so that same answer already shows the machine powered off. The snapshot part is
// shared with the snapshot command's own listing.
std::string q(const std::string& v) {
  std::string out = "\"";
  for (char ch : v) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

std::string kv(const std::string& key, const std::string& value) {
  // Only the value is quoted. Storage slots are put together by hand instead, because their keys
  // begin with a controller's name and are quoted too.
  return key + "=" + q(value) + "\n";
}

std::string pad(const std::string& label, size_t width) {
  // A label already as wide as the column is returned whole, with no space added after it.
  std::string s = label;
  while (s.size() < width) s += ' ';
  return s;
}

std::string medium_uuid(Session& s, const std::string& path) {
  Medium* md = s.find_medium(path);
  // Empty for a path that is not a known medium; the caller then leaves out the UUID line.
  return md ? md->uuid : "";
}

void snapshot_mr(const Machine& m, const std::string& parent, const std::string& suffix,
                 std::string& out) {
  int n = 0;
  for (const auto& sn : m.snapshots) {
    if (sn.parent != parent) continue;
    // The suffix spells the path through the tree. A root has none, its second child gets "-2",
    // and that child's first child gets "-2-1". The counter moves only for entries with this
    // parent, so siblings are numbered without gaps.
    std::string sfx = parent.empty() ? "" : suffix + "-" + std::to_string(++n);
    out += kv("SnapshotName" + sfx, sn.name);
    out += kv("SnapshotUUID" + sfx, sn.uuid);
    if (!sn.description.empty()) out += kv("SnapshotDescription" + sfx, sn.description);
    if (sn.uuid == m.current_snapshot) {
      out += kv("CurrentSnapshotName", sn.name);
      out += kv("CurrentSnapshotUUID", sn.uuid);
      // The value is the name of another key, not of the snapshot: for the first child of the root
      // it is "SnapshotName-1".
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
  // Written without quotes, so it bypasses kv. The default of 128 is repeated in the human form,
  // and the two must agree.
  o += "memory=" + m.prop("memory", "128") + "\n";
  o += kv("pagefusion", "off");
  o += "vram=8\n";
  o += "cpuexecutioncap=" + m.prop("cpuexecutioncap", "100") + "\n";
  o += kv("hpet", "off");
  o += kv("chipset", "piix3");
  o += kv("firmware", "BIOS");
  o += "cpus=" + m.prop("cpus", "1") + "\n";
  o += kv("pae", "on");
  // Derived from the guest type alone: an id such as "Ubuntu_64" gives "on".
  o += kv("longmode", m.ostype.find("_64") != std::string::npos ? "on" : "off");
  o += kv("bootmenu", "messageandmenu");
  for (int i = 1; i <= 4; ++i) {
    // Defaults by position, with boot1 at index 0: floppy, dvd, disk, then none.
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
  // Left out when there is no file, so the presence of the key itself tells a reader that a saved
  // state exists.
  if (!m.state_file.empty()) o += kv("VMStateFile", m.state_file);
  o += kv("graphicscontroller", "vboxvga");
  o += "monitorcount=1\n";
  for (size_t i = 0; i < m.controllers.size(); ++i) {
    const Controller& c = m.controllers[i];
    std::string n = std::to_string(i);
    o += kv("storagecontrollername" + n, c.name);
    o += kv("storagecontrollertype" + n, c.model);
    o += kv("storagecontrollerinstance" + n, "0");
    o += kv("storagecontrollermaxportcount" + n, std::to_string(controller_ports(c)));
    o += kv("storagecontrollerportcount" + n, std::to_string(controller_ports(c)));
    o += kv("storagecontrollerbootable" + n, "on");
  }
  // Lists the slots by position, not by attachment, so empty ones appear as "none". A controller
  // called IDE with two ports gives IDE-0-0, IDE-0-1, IDE-1-0 and IDE-1-1, after the descriptions
  // of all controllers.
  for (const auto& c : m.controllers) {
    for (int p = 0; p < controller_ports(c); ++p) {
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
          o += q(c.name + "-ImageUUID-" + std::to_string(p) + "-" + std::to_string(d)) + "=" +
               q(id) + "\n";
        }
        if (att->type == "dvddrive") {
          o += q(c.name + "-IsEjected-" + std::to_string(p) + "-" + std::to_string(d)) + "=" +
               q("off") + "\n";
        }
      }
    }
  }
  std::string nic = m.prop("nic1", "nat");
  o += kv("natnet1", "nat");
  // Prefix plus the first six digits of the UUID, so the address is the same on each call: a UUID
  // starting 1a2b3c4d gives 0800271a2b3c. The first dash comes after eight digits and is never
  // reached.
  o += kv("macaddress1", "080027" + m.uuid.substr(0, 6));
  o += kv("cableconnected1", m.prop("cableconnected1", "on"));
  o += kv("nic1", nic);
  if (nic == "bridged") o += kv("bridgeadapter1", m.prop("bridgeadapter1"));
  o += kv("nictype1", "82540EM");
  o += kv("nicspeed1", m.prop("nicspeed1", "0"));
  if (!m.prop("nicbandwidthgroup1").empty())
    o += kv("nicbandwidthgroup1", m.prop("nicbandwidthgroup1"));
  for (size_t i = 0; i < m.natpf.size(); ++i) {
    // Forwarding rules count from 0, whereas the shared folders below count from 1.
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
  // The connection details are printed only while the server is on, even if they are set.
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
    // Built by hand because the value mixes forms: a quoted name, then a bare type and a bare
    // limit, separated by commas.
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
  // The empty parent starts the walk at the roots. A machine without snapshots gives an empty
  // string, not an error.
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

}  // namespace

namespace {

// A power-up failure that a rule holds back until the N-th state query:
// the VM process is ended and the log gets the lines it would have written.
void fail_power_up_now(Session& s, Machine& m) {
  // Taken and cleared before the state test, so a failure that comes due after the machine has
  // gone offline is dropped for good.
  std::string marker = m.late_fail_marker;
  m.late_fail_marker.clear();
  if (!state_online(m.state)) return;
  if (m.pid > 1 && process_alive(m.pid)) {
    kill(m.pid, SIGKILL);
    // Up to 2000 rounds of 5 ms, so at most about ten seconds. The wait comes before the log is
    // extended, so that the ended process doesn't add lines after the failure.
    for (int i = 0; i < 2000 && process_alive(m.pid); ++i) usleep(5000);
  }
  std::string log;
  // The stamps count from the start of the VM, so the lines carry the time since power-up rather
  // than the time of day.
  for (const auto& line : powerup_failure_lines(marker, "poweroff"))
    log += span_stamp(wall_now() - m.vm_start) + " " + line + "\n";
  append_file(m.dir() + "/Logs/VBox.log", log);
  m.state = "poweroff";
  m.state_time = wall_now();
  m.pid = 0;
  m.start_marker = marker;
  touch(s, m);
}

}  // namespace

void cmd_showvminfo(Call& c) {
  if (c.args.size() < 2) return c.reply.syntax_error("Missing VM name");
  Machine* m = c.session.find(c.args[1]);
  bool mr = false;
  for (const auto& a : c.args) mr = mr || a == "--machinereadable";
  if (!m) {
    // Its settings are gone with its file: only its UUID is known.
    if (InaccessibleMachine* lost = c.session.find_inaccessible(c.args[1])) {
      // A known but inaccessible machine is a normal answer without an error; only a name found in
      // neither place is reported as missing.
      c.reply.out += mr ? "name=\"<inaccessible>\"\nUUID=\"" + lost->uuid + "\"\n"
                        : "Name:            <inaccessible!>\nUUID:            " + lost->uuid +
                              "\nConfig file:     " + lost->cfg_file + "\n";
      return;
    }
    return c.reply.machine_not_found(c.args[1], "showvminfo");
  }
  if (m->late_fail_queries > 0) {
    // With a count of 2 the first query leaves 1 and still shows the machine's normal state, and
    // the second reaches 0 and fails it. The count is saved after each step so that it carries
    // over to the next command, and once at 0 it stays there.
    if (--m->late_fail_queries == 0) fail_power_up_now(c.session, *m);
    c.session.save();
  }
  c.reply.out += mr ? machine_readable(c.session, *m) : human(*m);
}

}  // namespace emu
