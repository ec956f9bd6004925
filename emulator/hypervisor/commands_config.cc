// Commands that create, change and remove machines and media.
#include <stdlib.h>
#include <unistd.h>

#include <set>

#include "emulator/hypervisor/commands.h"
#include "emulator/hypervisor/emu_util.h"

namespace emu {

namespace {

// Options of modifyvm that take one value, stored under their name.
const std::set<std::string> kModifyOptions = {
    "memory", "cpus", "acpi", "ioapic", "boot1", "boot2", "boot3", "boot4", "nic1",
    "natdnsproxy1", "cableconnected1", "bridgeadapter1", "usb", "uart1", "uart2", "lpt1", "lpt2",
    "audio", "clipboard", "clipboard-mode", "draganddrop", "hwvirtex", "vrde", "vrdeextpack",
    "vrdeauthlibrary", "vrdeauthtype", "vrdeport", "vrdeaddress", "nicspeed1",
    "nicbandwidthgroup1", "cpuexecutioncap", "vram", "pae", "nictype1", "audio-driver",
    "usbehci", "usbxhci", "vrdeproperty"};

// "--name value" pairs after the command's fixed words.
bool next_value(Call& c, size_t& i, std::string& value) {
  // Here i points at the option. On success it is moved onto the value, so the caller's own ++i
  // then lands on the next option. The following word is taken as it is, even if it begins with
  // dashes. On false the syntax error is already in the reply, and the caller has to return
  // without going on.
  if (i + 1 >= c.args.size()) {
    c.reply.syntax_error("Missing argument to '" + c.args[i] + "'");
    return false;
  }
  value = c.args[++i];
  return true;
}

// Bandwidth limits: plain numbers are megabytes per second; K, M, G are
// bytes multiples of 1024 and k, m, g bits multiples of 1000.
bool parse_limit(const std::string& text, long long& bytes) {
  // strtoll leaves end at the first character after the digits, so the rest of the text is the
  // unit. The unit must match as a whole and in its case: "10M" passes, "10MB" does not.
  char* end = nullptr;
  long long v = strtoll(text.c_str(), &end, 10);
  // With no digits at all, end stays at the start of the text. Negative limits are refused here
  // too, so a successful parse starts from zero or more.
  if (end == text.c_str() || v < 0) return false;
  std::string unit = end;
  // A shift by 20 multiplies by 1048576, so "10" and "10M" both give 10485760 bytes. The
  // lower-case units below count bits and multiply before dividing by 8: "1k" is 1000 / 8 = 125
  // bytes, and "8m" is 1000000 bytes.
  if (unit.empty() || unit == "M") bytes = v << 20;
  else if (unit == "K") bytes = v << 10;
  else if (unit == "G") bytes = v << 30;
  else if (unit == "k") bytes = v * 1000 / 8;
  else if (unit == "m") bytes = v * 1000000 / 8;
  else if (unit == "g") bytes = v * 1000000000LL / 8;
  else return false;
  return true;
}

// Resolves the machine for commands that carry it as their first argument, which is why their
// option loops start at index 2. A null result means the error has been reported and the caller
// just returns. Commands edit the machine through the returned pointer and then call touch.
Machine* vm_arg(Call& c, const std::string& command) {
  if (c.args.size() < 2) {
    c.reply.syntax_error("Missing VM name");
    return nullptr;
  }
  Machine* m = c.session.find(c.args[1]);
  if (!m) c.reply.machine_not_found(c.args[1], command);
  return m;
}

}  // namespace

// Works in three stages: parse the options, check for clashes, then write. All checks come before
// make_dirs, so a refused command leaves no folder behind.
void cmd_createvm(Call& c) {
  std::string name, base, ostype = "Other", uuid;
  bool reg = false;
  for (size_t i = 1; i < c.args.size(); ++i) {
    // The reference stays on the option word even after next_value has moved i on to its value.
    const std::string& a = c.args[i];
    if (a == "--name") { if (!next_value(c, i, name)) return; }
    else if (a == "--basefolder") { if (!next_value(c, i, base)) return; }
    else if (a == "--ostype") { if (!next_value(c, i, ostype)) return; }
    else if (a == "--uuid") { if (!next_value(c, i, uuid)) return; }
    else if (a == "--register") reg = true;
    else return c.reply.syntax_error("Invalid parameter '" + a + "'");
  }
  if (name.empty()) return c.reply.syntax_error("Parameter --name is required");
  // Without --basefolder the machine goes below the home directory, the same place that "list
  // systemproperties" prints as the default machine folder.
  if (base.empty()) {
    const char* h = getenv("HOME");
    base = std::string(h ? h : "") + "/VirtualBox VMs";
  }
  Machine m;
  m.name = name;
  m.uuid = uuid.empty() ? new_uuid() : uuid;
  m.ostype = ostype;
  // The folder and the file both carry the machine's name: base folder /vms and name a give
  // /vms/a/a.vbox. The folder m.dir() is created further down, before anything is written to this
  // path.
  m.cfg_file = absolute_path(base) + "/" + name + "/" + name + ".vbox";
  m.state_time = wall_now();
  // An existing settings file is never overwritten, whether or not the new machine is to be
  // registered.
  if (file_exists(m.cfg_file)) {
    c.reply.error("Machine settings file '" + m.cfg_file + "' already exists", kFileError,
                  "MachineWrap", "IMachine", true,
                  "CreateMachine(bstrSettingsFile.raw(), Bstr(pszName).raw(), "
                  "ComSafeArrayAsInParam(groups), Bstr(pszOsTypeId).raw(), createFlags.raw(), "
                  "machine.asOutParam())",
                  378, "VBoxManageMisc.cpp");
    return;
  }
  // A name clash matters just for a machine that joins the session. Without --register a machine
  // may share its name with a registered one, as long as its settings file has another path.
  if (reg && c.session.find(name)) {
    c.reply.error("A machine named '" + name + "' already exists", kObjectInUse, "VirtualBoxWrap",
                  "IVirtualBox");
    return;
  }
  if (!make_dirs(m.dir())) {
    return c.reply.error("Could not create the machine folder '" + m.dir() + "'", kFileError,
                         "MachineWrap", "IMachine");
  }
  // A registered machine joins the session's list and is stored by the session's save. An
  // unregistered one exists as its settings file alone, which registervm can load later.
  if (reg) {
    c.session.machines.push_back(m);
    c.session.save();
  } else {
    write_file_atomic(m.cfg_file, machine_to_text(m));
  }
  c.reply.out += "Virtual machine '" + name + "' is created" + (reg ? " and registered" : "") +
                 ".\nUUID: " + m.uuid + "\nSettings file: '" + m.cfg_file + "'\n";
}

// Loads a settings file into a local Machine, adapts it to this host and then adds it to the
// session. Both error paths return before the session is changed.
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
  // The UUID is the identity that must stay unique, so a copied settings file that kept its UUID
  // is refused while the first machine is registered.
  if (c.session.find(m.uuid)) {
    c.reply.error("Trying to open a VM config '" + path +
                      "' which has the same UUID as an existing virtual machine",
                  kInvalidArg, "VirtualBoxWrap", "IVirtualBox", true,
                  "RegisterMachine(machine)", 127, "VBoxManageMisc.cpp");
    return;
  }
  // A machine that ran when its files were copied is not running here.
  if (state_online(m.state)) m.state = "aborted";
  // A process id read from the file says nothing about a process of this session, so it is cleared
  // whatever the state was.
  m.pid = 0;
  // The attachments name their media by path, so those media are entered in the session's list as
  // well; otherwise "list hdds" and its siblings would not show them. The word emptydrive marks a
  // drive without a medium and is no path.
  for (const auto& a : m.attachments) {
    if (a.medium != "emptydrive") register_medium(c.session, a.medium, medium_kind(a.type));
  }
  c.session.machines.push_back(m);
  c.session.save();
}

// Removes the machine first and deals with its disks afterwards; this order decides which disks
// count as still in use.
void cmd_unregistervm(Call& c) {
  Machine* m = vm_arg(c, "unregistervm");
  if (!m) return;
  bool del = false;
  // Both delete options have the same effect, and other words are passed over without an error.
  for (size_t i = 2; i < c.args.size(); ++i) {
    if (c.args[i] == "--delete" || c.args[i] == "--delete-all") del = true;
  }
  // The check stands before the first change, so a locked machine keeps its registration, media
  // and files.
  if (machine_locked(*m)) {
    c.reply.error("Cannot unregister the machine '" + m->name + "' while it is locked",
                  kInvalidObjectState, "MachineWrap", "IMachine", true,
                  "Unregister(CleanupMode_DetachAllReturnHardDisksOnly, "
                  "ComSafeArrayAsOutParam(aMedia))",
                  155, "VBoxManageMisc.cpp");
    return;
  }
  // A full copy is needed because m refers to the entry that remove_machine takes out of the
  // session. From here on the code reads gone and must not use m.
  Machine gone = *m;
  // This has to come before the users_of calls below. While the machine were still listed, it
  // would count as a user of its own disks and none of them would be closed.
  c.session.remove_machine(gone.uuid);
  // Hard disks are closed unless another machine still uses them; DVD and
  // floppy images are only detached.
  for (const auto& a : gone.attachments) {
    // Example: a disk shared by machines A and B stays registered and on disk when A goes, since
    // users_of still returns B. When B goes too, the list is empty and the disk is closed, and its
    // file is deleted if asked.
    if (a.type != "hdd" || !c.session.users_of(a.medium).empty()) continue;
    c.session.remove_medium(a.medium);
    if (del) unlink(a.medium.c_str());
  }
  if (del) {
    if (!gone.state_file.empty()) unlink(gone.state_file.c_str());
    delete_machine_files(gone);
    c.reply.progress();
  }
  // Saved once at the end, with the machine and its closed disks both gone from the session.
  c.session.save();
}

// Applies all options to a copy and stores it at the end, so an error in the fifth option does not
// leave the first four in effect.
void cmd_modifyvm(Call& c) {
  Machine* m = vm_arg(c, "modifyvm");
  if (!m) return;
  // With modifyvm_while_running set and the machine locked, the left side is false and
  // refuse_if_locked is not called, so the change goes through. In all other cases
  // refuse_if_locked decides, and it has filled the reply when it returns true.
  if (!(c.settings.modifyvm_while_running && machine_locked(*m)) &&
      refuse_if_locked(c, *m, "VBoxManageModifyVM.cpp")) {
    return;
  }
  // The copy must be taken before the loop, and the loop must write to it alone; the early returns
  // below rely on that to drop unfinished changes.
  Machine changed = *m;
  for (size_t i = 2; i < c.args.size(); ++i) {
    const std::string& a = c.args[i];
    // The dashes are optional: "--memory" and "memory" lead to the same key.
    std::string key = starts_with(a, "--") ? a.substr(2) : a;
    std::string v;
    if (key == "description") {
      if (!next_value(c, i, v)) return;
      changed.description = v;
    } else if (key == "ostype") {
      if (!next_value(c, i, v)) return;
      changed.ostype = v;
    } else if (key == "natpf1") {
      if (!next_value(c, i, v)) return;
      // This form takes two values, the word delete and then the rule's name, so next_value is
      // called a second time and v now holds the name.
      if (v == "delete") {
        if (!next_value(c, i, v)) return;
        for (size_t k = 0; k < changed.natpf.size(); ++k) {
          if (split(changed.natpf[k], ',')[0] == v) changed.natpf.erase(changed.natpf.begin() + static_cast<long>(k));
        }
      } else {
        std::vector<std::string> f = split(v, ',');
        // A rule is kept as one comma-separated text of six fields. The first is the name that the
        // delete form compares. The count check also makes the indexes used on stored rules valid.
        if (f.size() != 6) return c.reply.syntax_error("Invalid NAT port-forwarding rule '" + v + "'");
        for (const auto& r : changed.natpf) {
          std::vector<std::string> g = split(r, ',');
          if (g[3] == f[3] && g[1] == f[1]) {
            return c.reply.error("A NAT rule for this host port and this host IP already exists",
                                 kInvalidArg, "NATEngineWrap", "INATEngine");
          }
        }
        // The rule goes into the copy, so a second natpf1 option in the same command is already
        // compared with this one.
        changed.natpf.push_back(v);
      }
    } else if (kModifyOptions.count(key)) {
      if (!next_value(c, i, v)) return;
      // Both spellings share one property, so the later of the two wins and readers need to look
      // up just "clipboard".
      if (key == "clipboard-mode") key = "clipboard";
      // The value is stored as text without a check of its range or form; setting an option twice
      // keeps the last value.
      changed.props[key] = v;
    } else {
      return c.reply.syntax_error("Unknown option: " + a);
    }
  }
  *m = changed;
  // Reached only after the whole command line has been accepted.
  touch(c.session, *m);
}

// One command covers three actions on a named controller: --remove wins over --add, and with
// neither of them an existing controller is edited.
void cmd_storagectl(Call& c) {
  Machine* m = vm_arg(c, "storagectl");
  if (!m) return;
  std::string name, add, model;
  bool remove = false, cache_off = false;
  int ports = 0;
  for (size_t i = 2; i < c.args.size(); ++i) {
    const std::string& a = c.args[i];
    // Holds option values that are converted at once or not kept; they still have to be read so
    // that the loop steps past them.
    std::string v;
    if (a == "--name") { if (!next_value(c, i, name)) return; }
    else if (a == "--add") { if (!next_value(c, i, add)) return; }
    else if (a == "--controller") { if (!next_value(c, i, model)) return; }
    else if (a == "--hostiocache") { if (!next_value(c, i, v)) return; cache_off = v == "off"; }
    else if (a == "--portcount" || a == "--sataportcount") { if (!next_value(c, i, v)) return; ports = atoi(v.c_str()); }
    else if (a == "--bootable") { if (!next_value(c, i, v)) return; }
    else if (a == "--remove") remove = true;
    else return c.reply.syntax_error("Invalid parameter '" + a + "'");
  }
  // Checked before the lock, so a malformed command reports its syntax error even while the
  // machine is locked.
  if (name.empty()) return c.reply.syntax_error("Storage controller name not specified");
  if (refuse_if_locked(c, *m, "VBoxManageStorageController.cpp")) return;
  // An index is kept, not a pointer, because erase needs a position; -1 stands for no controller
  // of that name.
  int found = -1;
  for (size_t i = 0; i < m->controllers.size(); ++i) {
    if (m->controllers[i].name == name) found = static_cast<int>(i);
  }
  if (remove) {
    if (found < 0) {
      return c.reply.error("Could not find a storage controller named '" + name + "'",
                           kObjectNotFound, "SessionMachine", "IMachine", true,
                           "RemoveStorageController(Bstr(pszCtl).raw())", 1100,
                           "VBoxManageStorageController.cpp");
    }
    m->controllers.erase(m->controllers.begin() + found);
    // Attachments refer to their controller by name, so they must go with it or they would point
    // at nothing. Counting down keeps erase from shifting entries not yet visited.
    for (size_t i = m->attachments.size(); i-- > 0;) {
      if (m->attachments[i].controller == name) m->attachments.erase(m->attachments.begin() + static_cast<long>(i));
    }
  } else if (!add.empty()) {
    static const std::set<std::string> kBuses = {"ide", "sata", "scsi", "floppy", "sas", "usb", "pcie", "virtio"};
    // The bus is compared in lower case but stored as typed, so code that reads it has to lower it
    // again, as storageattach does.
    if (!kBuses.count(lower(add))) return c.reply.syntax_error("Invalid --add argument '" + add + "'");
    if (found >= 0) {
      return c.reply.error("Storage controller named '" + name + "' already exists", kObjectInUse,
                           "SessionMachine", "IMachine", true,
                           "AddStorageController(Bstr(pszCtl).raw(), StorageBus_SATA, ctl.asOutParam())",
                           1138, "VBoxManageStorageController.cpp");
    }
    // An explicit --controller is stored unchanged. Otherwise the bus picks the model: "--add
    // SATA" is lowered to sata and gives IntelAhci.
    if (model.empty()) {
      std::string b = lower(add);
      model = b == "ide" ? "PIIX4" : b == "sata" ? "IntelAhci" : b == "floppy" ? "I82078" : "LsiLogic";
    }
    m->controllers.push_back({name, add, model, ports, !cache_off});
  } else {
    for (auto& ctl : m->controllers) {
      if (ctl.name == name) {
        // Zero doubles as "not given", so the existing port count stays when the option is missing
        // or its text is not a number.
        if (ports) ctl.ports = ports;
        if (cache_off) ctl.hostiocache = false;
      }
    }
  }
  touch(c.session, *m);
}

// A slot is the triple of controller, port and device. Attaching replaces what the slot holds, and
// the medium "none" just empties it.
void cmd_storageattach(Call& c) {
  Machine* m = vm_arg(c, "storageattach");
  if (!m) return;
  // Port and device start as "0", so a command that leaves them out addresses the controller's
  // first slot.
  std::string ctl, type, medium, port_s = "0", dev_s = "0";
  bool set_uuid = false;
  std::string new_id;
  for (size_t i = 2; i < c.args.size(); ++i) {
    const std::string& a = c.args[i];
    std::string v;
    if (a == "--storagectl") { if (!next_value(c, i, ctl)) return; }
    else if (a == "--port") { if (!next_value(c, i, port_s)) return; }
    else if (a == "--device") { if (!next_value(c, i, dev_s)) return; }
    else if (a == "--type") { if (!next_value(c, i, type)) return; }
    else if (a == "--medium") { if (!next_value(c, i, medium)) return; }
    else if (a == "--setuuid") { if (!next_value(c, i, new_id)) return; set_uuid = true; }
    else if (a == "--mtype" || a == "--nonrotational" || a == "--discard" || a == "--hotpluggable") { if (!next_value(c, i, v)) return; }
    else return c.reply.syntax_error("Invalid parameter '" + a + "'");
  }
  if (ctl.empty() || medium.empty()) return c.reply.syntax_error("Storage controller and medium are required");
  if (refuse_if_locked(c, *m, "VBoxManageStorageController.cpp")) return;
  // The pointer serves to prove that the controller exists and to read its bus for the default
  // type; the attachment itself stores the name.
  const Controller* controller = nullptr;
  for (const auto& k : m->controllers) {
    if (k.name == ctl) controller = &k;
  }
  if (!controller) {
    return c.reply.error("Could not find a controller named '" + ctl + "'", kObjectNotFound,
                         "SessionMachine", "IMachine", true,
                         "GetStorageControllerByName(Bstr(pszCtl).raw(), storageCtl.asOutParam())",
                         372, "VBoxManageStorageController.cpp");
  }
  // A floppy bus implies a floppy drive and all others a hard disk, so a DVD drive has to be asked
  // for with --type dvddrive.
  if (type.empty()) type = lower(controller->bus) == "floppy" ? "fdd" : "hdd";
  if (type != "hdd" && type != "dvddrive" && type != "fdd") {
    return c.reply.syntax_error("Invalid --type argument '" + type + "'");
  }
  int port = atoi(port_s.c_str()), dev = atoi(dev_s.c_str());
  // Clearing the slot first keeps at most one attachment per slot. The loop runs backwards so that
  // erase does not move entries still to be checked.
  for (size_t i = m->attachments.size(); i-- > 0;) {
    const Attachment& a = m->attachments[i];
    if (a.controller == ctl && a.port == port && a.device == dev) m->attachments.erase(m->attachments.begin() + static_cast<long>(i));
  }
  if (medium == "none") {
    touch(c.session, *m);
    return;
  }
  // The marker has to stay as it is: absolute_path would treat it as a file name, and the
  // comparisons with "emptydrive" here and in registervm would no longer match.
  std::string path = medium == "emptydrive" ? medium : absolute_path(medium);
  if (path != "emptydrive") {
    if (!file_exists(path)) {
      return c.reply.error("Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                           kFileError, "MediumWrap", "IMedium", true,
                           "OpenMedium(Bstr(pszMedium).raw(), devType, AccessMode_ReadWrite, "
                           "fForceNewUuidOnOpen, pMedium2Mount.asOutParam())",
                           1065, "VBoxManageStorageController.cpp");
    }
    // Registration hands back a reference to the session's entry, so the UUID set on the next line
    // lands in the session itself.
    Medium& md = register_medium(c.session, path, medium_kind(type));
    // The flag is separate from the text because an empty value has its own meaning: --setuuid
    // with an empty argument asks for a fresh UUID, while no --setuuid keeps the registered one.
    if (set_uuid) md.uuid = new_id.empty() ? new_uuid() : new_id;
  }
  m->attachments.push_back({ctl, port, dev, type, path});
  touch(c.session, *m);
}

// Accepts a registered medium or the path of an existing file, and refuses both closing and
// deleting while a machine has it attached.
void cmd_closemedium(Call& c) {
  // Index of the medium argument. It moves to 2 when a kind word stands in front: in "closemedium
  // disk a.vdi" the medium is args[2], in "closemedium a.vdi" it is args[1].
  size_t i = 1;
  std::string kind = "disk";
  if (c.args.size() > 1 && (c.args[1] == "disk" || c.args[1] == "dvd" || c.args[1] == "floppy")) {
    kind = c.args[1];
    i = 2;
  }
  if (c.args.size() <= i) return c.reply.syntax_error("Missing medium");
  std::string target = c.args[i];
  bool del = false;
  for (size_t k = i + 1; k < c.args.size(); ++k) del = del || c.args[k] == "--delete";
  Medium* md = c.session.find_medium(target);
  // A registered medium supplies its stored path, which is what attachments are compared with.
  // Otherwise the argument is itself taken as a path and must exist.
  std::string path = md ? md->path : absolute_path(target);
  if (!md && !file_exists(path)) {
    return c.reply.error("Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                         kFileError, "MediumWrap", "IMedium", true,
                         "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                         "fForceNewUuidOnOpen, pMedium.asOutParam())",
                         187, "VBoxManageDisk.cpp");
  }
  std::vector<Machine*> users = c.session.users_of(path);
  if (!users.empty()) {
    std::string names;
    // The separator goes in front of each name but the first, giving "a, b".
    for (Machine* u : users) names += (names.empty() ? "" : ", ") + u->name;
    if (del) {
      c.reply.error("Cannot delete storage: medium '" + path + "' is still attached to the following " +
                        std::to_string(users.size()) + " virtual machine(s): " + names,
                    kObjectInUse, "MediumWrap", "IMedium", true,
                    "DeleteStorage(progress.asOutParam())", 1884, "VBoxManageDisk.cpp");
    } else {
      c.reply.error("Medium '" + path + "' cannot be closed because it is still attached to " +
                        std::to_string(users.size()) + " virtual machines",
                    kObjectInUse, "MediumWrap", "IMedium", true, "Close()", 1903,
                    "VBoxManageDisk.cpp");
    }
    return;
  }
  // Reached only when no machine uses the medium. Without --delete the file stays on disk and just
  // the registration ends.
  if (del) {
    unlink(path.c_str());
    c.reply.progress();
  }
  c.session.remove_medium(path);
  c.session.save();
}

// The subcommand comes before the machine here, so the machine is args[2] and vm_arg, which reads
// args[1], does not fit.
void cmd_sharedfolder(Call& c) {
  if (c.args.size() < 3) return c.reply.syntax_error("Not enough parameters");
  const std::string& sub = c.args[1];
  Machine* m = c.session.find(c.args[2]);
  if (!m) return c.reply.machine_not_found(c.args[2], "sharedfolder");
  std::string name, host;
  for (size_t i = 3; i < c.args.size(); ++i) {
    const std::string& a = c.args[i];
    if (a == "--name") { if (!next_value(c, i, name)) return; }
    else if (a == "--hostpath") { if (!next_value(c, i, host)) return; }
    else if (a == "--transient" || a == "--automount" || a == "--readonly") continue;
    else return c.reply.syntax_error("Invalid parameter '" + a + "'");
  }
  if (name.empty()) return c.reply.syntax_error("Shared folder name required");
  if (refuse_if_locked(c, *m, "VBoxManageMisc.cpp")) return;
  // Folder names are unique within a machine. A match ends the command either by removal or with
  // an error, so the code after the loop runs only when no folder has this name.
  for (size_t i = 0; i < m->shared_folders.size(); ++i) {
    if (m->shared_folders[i].name != name) continue;
    if (sub == "remove") {
      m->shared_folders.erase(m->shared_folders.begin() + static_cast<long>(i));
      touch(c.session, *m);
      // Returning right after the erase also means the shifted vector is not walked further with
      // the old index.
      return;
    }
    return c.reply.error("Shared folder named '" + name + "' already exists", kObjectInUse,
                         "SessionMachine", "IMachine", true,
                         "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), fWritable, fAutoMount, Bstr(pszAutoMountPoint).raw())",
                         1147, "VBoxManageMisc.cpp");
  }
  if (sub == "remove") {
    return c.reply.error("Could not find a shared folder named '" + name + "'", kObjectNotFound,
                         "SessionMachine", "IMachine");
  }
  if (sub != "add") return c.reply.syntax_error("Invalid parameter '" + sub + "'");
  if (host.empty()) return c.reply.syntax_error("Host path required");
  // The host path is made absolute now, so it does not depend on the directory a later command
  // runs in.
  m->shared_folders.push_back({name, absolute_path(host)});
  touch(c.session, *m);
}

// The checks follow the words in order: list needs just the machine, the other subcommands need a
// group name too.
void cmd_bandwidthctl(Call& c) {
  Machine* m = vm_arg(c, "bandwidthctl");
  if (!m) return;
  if (c.args.size() < 3) return c.reply.syntax_error("Missing subcommand");
  const std::string& sub = c.args[2];
  if (sub == "list") {
    for (const auto& g : m->bw_groups) {
      c.reply.out += "Name: '" + g.name + "', Type: " + g.type + ", Limit: " + std::to_string(g.limit) + " bytes/sec\n";
    }
    return;
  }
  if (c.args.size() < 4) return c.reply.syntax_error("Missing bandwidth group name");
  const std::string& name = c.args[3];
  std::string type, limit_s;
  for (size_t i = 4; i < c.args.size(); ++i) {
    if (c.args[i] == "--type") { if (!next_value(c, i, type)) return; }
    else if (c.args[i] == "--limit") { if (!next_value(c, i, limit_s)) return; }
    else return c.reply.syntax_error("Invalid parameter '" + c.args[i] + "'");
  }
  // Stays 0 when --limit is missing, so "add" without a limit creates the group with 0.
  long long limit = 0;
  if (!limit_s.empty() && !parse_limit(limit_s, limit)) {
    return c.reply.syntax_error("Limit '" + limit_s + "' is invalid");
  }
  BandwidthGroup* group = nullptr;
  size_t index = 0;
  for (size_t i = 0; i < m->bw_groups.size(); ++i) {
    // The pointer serves reads and the new limit, the index serves erase. Both are meaningful only
    // when group is not null.
    if (m->bw_groups[i].name == name) group = &m->bw_groups[i], index = i;
  }
  // Blocks add and remove but not set, so a limit can be changed while the machine runs.
  bool running = machine_locked(*m);
  if (sub == "add") {
    if (running) return c.reply.error("Bandwidth groups cannot be created while the VM is running", kInvalidVmState, "SessionMachine", "IBandwidthControl");
    if (type != "network" && type != "disk") return c.reply.syntax_error("Invalid bandwidth group type");
    if (group) return c.reply.error("Bandwidth group named '" + name + "' already exists", kObjectInUse, "BandwidthControlWrap", "IBandwidthControl");
    m->bw_groups.push_back({name, type == "network" ? "Network" : "Disk", limit});
  } else if (sub == "set" || sub == "remove") {
    if (!group) {
      return c.reply.error("The bandwidth group '" + name + "' does not exist", kObjectNotFound,
                           "BandwidthControlWrap", "IBandwidthControl");
    }
    if (sub == "set") {
      // Tests the text and not the number, so an explicit "--limit 0" is accepted and stored.
      if (limit_s.empty()) return c.reply.syntax_error("Missing --limit");
      group->limit = limit;
    } else {
      if (running) return c.reply.error("Bandwidth groups cannot be deleted while the VM is running", kInvalidVmState, "SessionMachine", "IBandwidthControl");
      // After this, group no longer refers to the removed entry and must not be used.
      m->bw_groups.erase(m->bw_groups.begin() + static_cast<long>(index));
    }
  } else {
    return c.reply.syntax_error("Invalid parameter '" + sub + "'");
  }
  touch(c.session, *m);
}

}  // namespace emu
