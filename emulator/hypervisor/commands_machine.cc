// Commands that create, change and remove machines: createvm, registervm,
// unregistervm, modifyvm.
#include <stdlib.h>
#include <unistd.h>

#include <set>

#include "emulator/hypervisor/commands.h"
#include "emulator/hypervisor/emu_util.h"

namespace emu {

namespace {

// Options of modifyvm that take one value, stored under their name.
const std::set<std::string> kModifyOptions = {"memory",
                                              "cpus",
                                              "acpi",
                                              "ioapic",
                                              "boot1",
                                              "boot2",
                                              "boot3",
                                              "boot4",
                                              "nic1",
                                              "natdnsproxy1",
                                              "cableconnected1",
                                              "bridgeadapter1",
                                              "usb",
                                              "uart1",
                                              "uart2",
                                              "lpt1",
                                              "lpt2",
                                              "audio",
                                              "clipboard",
                                              "clipboard-mode",
                                              "draganddrop",
                                              "hwvirtex",
                                              "vrde",
                                              "vrdeextpack",
                                              "vrdeauthlibrary",
                                              "vrdeauthtype",
                                              "vrdeport",
                                              "vrdeaddress",
                                              "nicspeed1",
                                              "nicbandwidthgroup1",
                                              "cpuexecutioncap",
                                              "vram",
                                              "pae",
                                              "nictype1",
                                              "audio-driver",
                                              "usbehci",
                                              "usbxhci",
                                              "vrdeproperty"};

}  // namespace

// Parses all options before touching anything, then runs every refusal (missing name, unknown
// type, existing settings file, taken name) before the first directory is made, so a refused
// command leaves no folder behind. Keep new checks above make_dirs for the same reason.
void cmd_createvm(Call& c) {
  std::string name, base, ostype, uuid;
  bool reg = false;
  for (size_t i = 1; i < c.args.size(); ++i) {
    const std::string& a = c.args[i];
    if (a == "--name") {
      if (!option_value(c, i, name)) return;
    } else if (a == "--basefolder") {
      if (!option_value(c, i, base)) return;
    } else if (a == "--ostype") {
      if (!option_value(c, i, ostype)) return;
    } else if (a == "--uuid") {
      if (!option_value(c, i, uuid)) return;
    } else if (a == "--register")
      reg = true;
    else
      return c.reply.syntax_error("Invalid parameter '" + a + "'");
  }
  if (name.empty()) return c.reply.syntax_error("Parameter --name is required");
  static const char kCreateContext[] =
      "CreateMachine(bstrSettingsFile.raw(), Bstr(pszName).raw(), "
      "ComSafeArrayAsInParam(groups), Bstr(pszOsTypeId).raw(), createFlags.raw(), "
      "machine.asOutParam())";
  // No type is the generic one; any other id must be one the host knows.
  if (ostype.empty()) {
    ostype = "Other";
  } else if (canonical_ostype(ostype).empty()) {
    return invalid_ostype(c, ostype, "VirtualBoxWrap", "IVirtualBox", kCreateContext, 378,
                          "VBoxManageMisc.cpp");
  } else {
    // The spelling returned by canonical_ostype is stored, not the user's own, so later readers of
    // m.ostype meet one form of each id.
    ostype = canonical_ostype(ostype);
  }
  if (base.empty()) {
    // getenv returns null when HOME is unset, and building a string from null is undefined, hence
    // the fallback. The base then becomes "/VirtualBox VMs", directly under the root.
    const char* h = getenv("HOME");
    base = std::string(h ? h : "") + "/VirtualBox VMs";
  }
  Machine m;
  m.name = name;
  m.uuid = uuid.empty() ? new_uuid() : uuid;
  m.ostype = ostype;
  // The machine's name is used twice, for its folder and for its file: base "/vms" and name "web"
  // give "/vms/web/web.vbox". The base is made absolute so the stored path does not depend on the
  // directory of a later command.
  m.cfg_file = absolute_path(base) + "/" + name + "/" + name + ".vbox";
  m.state_time = wall_now();
  if (file_exists(m.cfg_file)) {
    c.reply.error("Machine settings file '" + m.cfg_file + "' already exists", kFileError,
                  "MachineWrap", "IMachine", true, kCreateContext, 378, "VBoxManageMisc.cpp");
    return;
  }
  // The name has to be unique only among what the session knows, so a machine created without
  // --register skips this test.
  if (reg && c.session.find(name)) {
    c.reply.error("A machine named '" + name + "' already exists", kObjectInUse, "VirtualBoxWrap",
                  "IVirtualBox");
    return;
  }
  if (!make_dirs(m.dir())) {
    return c.reply.error("Could not create the machine folder '" + m.dir() + "'", kFileError,
                         "MachineWrap", "IMachine");
  }
  // A registered machine joins the session list and is stored by the session's save. An
  // unregistered one is in no list, so its settings file is written here directly; registervm can
  // load it from that path later.
  if (reg) {
    c.session.machines.push_back(m);
    c.session.save();
  } else {
    write_file_atomic(m.cfg_file, machine_to_text(m));
  }
  c.reply.out += "Virtual machine '" + name + "' is created" + (reg ? " and registered" : "") +
                 ".\nUUID: " + m.uuid + "\nSettings file: '" + m.cfg_file + "'\n";
}

// Loads the settings file into a local Machine and adds it to the session only after the duplicate
// test, so a failed load or a clash leaves the session as it was. The path is made absolute first,
// and the error texts quote that form.
void cmd_registervm(Call& c) {
  if (c.args.size() < 2) return c.reply.syntax_error("Missing settings file");
  std::string path = absolute_path(c.args[1]);
  Machine m;
  if (!load_machine_file(path, m)) {
    c.reply.error("Could not find file for the machine '" + path + "' (VERR_FILE_NOT_FOUND)",
                  kFileError, "MachineWrap", "IMachine", true,
                  "OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 124,
                  "VBoxManageMisc.cpp");
    return;
  }
  if (c.session.find(m.uuid)) {
    c.reply.error("Trying to open a VM config '" + path +
                      "' which has the same UUID as an existing virtual machine",
                  kInvalidArg, "VirtualBoxWrap", "IVirtualBox", true, "RegisterMachine(machine)",
                  127, "VBoxManageMisc.cpp");
    return;
  }
  // A machine that ran when its files were copied is not running here.
  if (state_online(m.state)) m.state = "aborted";
  // A process id read from the file says nothing about this registration. Left in place, it could
  // match an unrelated live process and make the machine look as if it were still held.
  m.pid = 0;
  // Attachments name their media by path, so each one is entered in the session's media list too,
  // with its kind derived from the attachment type. "emptydrive" marks a drive with nothing in it
  // and is not a path, so it is skipped.
  for (const auto& a : m.attachments) {
    if (a.medium != "emptydrive") register_medium(c.session, a.medium, medium_kind(a.type));
  }
  c.session.machines.push_back(m);
  c.session.save();
}

namespace {

// Shared by the two paths of unregistervm, which pass a UUID for an inaccessible machine and a
// name for an ordinary one. It only writes the error; the caller has to return straight after.
void refuse_locked_unregister(Call& c, const std::string& name) {
  c.reply.error("Cannot unregister the machine '" + name + "' while it is locked",
                kInvalidObjectState, "MachineWrap", "IMachine", true,
                "Unregister(CleanupMode_DetachAllReturnHardDisksOnly, "
                "ComSafeArrayAsOutParam(aMedia))",
                155, "VBoxManageMisc.cpp");
}

}  // namespace

// Tries the inaccessible machines first, since those have no loaded settings to work from, and
// then goes on to the ordinary ones. In both cases the lock test comes before any change. Files
// are unlinked only with --delete or --delete-all; without them just the session's records change.
void cmd_unregistervm(Call& c) {
  bool del = false;
  for (size_t i = 2; i < c.args.size(); ++i) {
    if (c.args[i] == "--delete" || c.args[i] == "--delete-all") del = true;
  }
  // Guards the read of args[1]. With no machine argument, control falls through to vm_argument,
  // which deals with the missing value.
  if (c.args.size() > 1) {
    if (InaccessibleMachine* lost = c.session.find_inaccessible(c.args[1])) {
      // Its VM process still holds the session, as for any machine.
      if (lost->pid && process_alive(lost->pid)) return refuse_locked_unregister(c, lost->uuid);
      // Its files went with its folder: nothing is left to delete.
      c.session.remove_inaccessible(lost->uuid);
      c.session.save();
      if (del) c.reply.progress();
      return;
    }
  }
  Machine* m = vm_argument(c, "unregistervm");
  if (!m) return;
  if (machine_locked(*m)) return refuse_locked_unregister(c, m->name);
  // A full copy is needed because remove_machine takes the entry out of the session, after which m
  // must not be used. The attachments, state file and folder are all read from the copy.
  Machine gone = *m;
  // Removal has to come before the loop below: users_of would otherwise still count this machine,
  // and no disk would ever be found free. With a disk shared by A and B, unregistering A keeps it,
  // and unregistering B afterwards closes it.
  c.session.remove_machine(gone.uuid);
  // Hard disks are closed unless another machine still uses them; DVD and
  // floppy images are only detached.
  for (const auto& a : gone.attachments) {
    if (a.type != "hdd" || !c.session.users_of(a.medium).empty()) continue;
    c.session.remove_medium(a.medium);
    if (del) unlink(a.medium.c_str());
  }
  if (del) {
    if (!gone.state_file.empty()) unlink(gone.state_file.c_str());
    delete_machine_files(gone);
    c.reply.progress();
  }
  c.session.save();
}

// Works as all or nothing. Options are applied in order to a copy, and the copy replaces the
// machine only after the last one is accepted. In "--memory 1024 --bogus", the unknown option
// returns early and the memory change is dropped with the copy.
void cmd_modifyvm(Call& c) {
  Machine* m = vm_argument(c, "modifyvm");
  if (!m) return;
  // With modifyvm_while_running set, a locked machine skips refuse_if_locked altogether through
  // the short circuit. In all other cases that function decides.
  if (!(c.settings.modifyvm_while_running && machine_locked(*m)) &&
      refuse_if_locked(c, *m, "VBoxManageModifyVM.cpp")) {
    return;
  }
  Machine changed = *m;
  for (size_t i = 2; i < c.args.size(); ++i) {
    const std::string& a = c.args[i];
    // The leading dashes are optional, so "--memory" and "memory" give the same key. Messages
    // still quote the argument as typed, through a.
    std::string key = starts_with(a, "--") ? a.substr(2) : a;
    std::string v;
    if (key == "description") {
      if (!option_value(c, i, v)) return;
      changed.description = v;
    } else if (key == "ostype") {
      if (!option_value(c, i, v)) return;
      if (canonical_ostype(v).empty()) {
        return invalid_ostype(c, v, "SessionMachine", "IMachine",
                              "COMSETTER(OSTypeId)(Bstr(ValueUnion.psz).raw())", 760,
                              "VBoxManageModifyVM.cpp");
      }
      changed.ostype = canonical_ostype(v);
    } else if (key == "natpf1") {
      if (!option_value(c, i, v)) return;
      // "delete" is followed by one more argument, the rule's name, so option_value runs again and
      // overwrites v. The name is compared with the first comma field of each rule.
      if (v == "delete") {
        if (!option_value(c, i, v)) return;
        for (size_t k = 0; k < changed.natpf.size(); ++k) {
          if (split(changed.natpf[k], ',')[0] == v)
            changed.natpf.erase(changed.natpf.begin() + static_cast<long>(k));
        }
      } else {
        std::vector<std::string> f = split(v, ',');
        // The count is checked before fields 1 and 3 are read below, and it also means that rules
        // stored from here have those fields when a later rule is compared with them.
        if (f.size() != 6)
          return c.reply.syntax_error("Invalid NAT port-forwarding rule '" + v + "'");
        for (const auto& r : changed.natpf) {
          std::vector<std::string> g = split(r, ',');
          if (g[3] == f[3] && g[1] == f[1]) {
            return c.reply.error("A NAT rule for this host port and this host IP already exists",
                                 kInvalidArg, "NATEngineWrap", "INATEngine");
          }
        }
        changed.natpf.push_back(v);
      }
    } else if (kModifyOptions.count(key)) {
      if (!option_value(c, i, v)) return;
      // The check is given the working copy, not *m, so it sees the values set by earlier options
      // of the same command.
      if (!check_modifyvm_value(c, key, v, changed)) return;
      // A serial or parallel port that is on takes its I/O base and IRQ.
      if ((key == "uart1" || key == "uart2" || key == "lpt1" || key == "lpt2") && v != "off") {
        // The IRQ is a second argument and must be consumed here, or the loop would take it for an
        // option. Both are kept in one property separated by a space: "--uart1 0x3F8 4" stores
        // "0x3F8 4". The parsed number n serves only to reject text that is no number.
        std::string irq;
        unsigned long n = 0;
        if (!option_value(c, i, irq)) return;
        if (!parse_uint(irq, n)) return bad_value_format(c, a);
        v += " " + irq;
      }
      // Both spellings share one property, so the later of the two wins. The rename comes after
      // check_modifyvm_value, which still sees the key as given.
      if (key == "clipboard-mode") key = "clipboard";
      // Leaving a group is stored as the absence of the property. The continue matters, because
      // the assignment below would put the key back with the value "none".
      if (key == "nicbandwidthgroup1" && v == "none") {
        changed.props.erase(key);
        continue;
      }
      changed.props[key] = v;
    } else {
      return c.reply.syntax_error("Unknown option: " + a);
    }
  }
  *m = changed;
  touch(c.session, *m);
}

}  // namespace emu
