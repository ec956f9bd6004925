// Commands on storage, media, shared folders and bandwidth groups:
// storagectl, storageattach, closemedium, sharedfolder, bandwidthctl.
#include <stdlib.h>
#include <unistd.h>

#include <set>

#include "emulator/hypervisor/commands.h"
#include "emulator/hypervisor/emu_util.h"

namespace emu {

namespace {

// Bandwidth limits: plain numbers are megabytes per second; K, M, G are
// bytes multiples of 1024 and k, m, g bits multiples of 1000.
bool parse_limit(const std::string& text, long long& bytes) {
  // strtoll leaves end at the first character after the digits, and the rest must match a unit
  // exactly, so "10MB" fails. Examples: "2" gives 2097152, "5K" gives 5120 and "8k" gives 1000. A
  // number too large for strtoll saturates and is caught by the upper bound. On failure bytes is
  // left untouched.
  char* end = nullptr;
  long long v = strtoll(text.c_str(), &end, 10);
  // 2^32 of any unit still fits the byte count; more is no limit anyone means.
  if (end == text.c_str() || v < 0 || v > (1LL << 32)) return false;
  std::string unit = end;
  if (unit.empty() || unit == "M")
    bytes = v << 20;
  else if (unit == "K")
    bytes = v << 10;
  else if (unit == "G")
    bytes = v << 30;
  else if (unit == "k")
    bytes = v * 1000 / 8;
  else if (unit == "m")
    bytes = v * 1000000 / 8;
  else if (unit == "g")
    bytes = v * 1000000000LL / 8;
  else
    return false;
  return true;
}

}  // namespace

// One command serves three jobs, picked after parsing: --remove deletes the named controller,
// --add creates one, and neither of them changes an existing one. When both are given, --remove
// wins because it is handled first. Adding and changing share the model and port checks and store
// their result only at the end.
void cmd_storagectl(Call& c) {
  Machine* m = vm_argument(c, "storagectl");
  if (!m) return;
  std::string name, add, model, ports_s;
  bool remove = false, cache_off = false;
  for (size_t i = 2; i < c.args.size(); ++i) {
    const std::string& a = c.args[i];
    std::string v;
    if (a == "--name") {
      if (!option_value(c, i, name)) return;
    } else if (a == "--add") {
      if (!option_value(c, i, add)) return;
    } else if (a == "--controller") {
      if (!option_value(c, i, model)) return;
    } else if (a == "--hostiocache" || a == "--bootable") {
      if (!option_value(c, i, v)) return;
      if (v != "on" && v != "off") return bad_value_format(c, a);
      if (a == "--hostiocache") cache_off = v == "off";
    } else if (a == "--sataportcount" || (a == "--portcount" && c.settings.at_least(4, 3, 1))) {
      // 4.3.0 and older releases only know the option's first name.
      if (!option_value(c, i, ports_s)) return;
      // Only the number's form can be checked here. The permitted range depends on the bus, which
      // is not settled until all options are read and the controller is looked up, so the text is
      // kept and parsed again later.
      unsigned long n = 0;
      if (!parse_uint(ports_s, n)) return bad_value_format(c, a);
    } else if (a == "--remove") {
      remove = true;
    } else if (starts_with(a, "--")) {
      return c.reply.syntax_error("Unknown option: " + a);
    } else {
      return c.reply.syntax_error("Invalid parameter '" + a + "'");
    }
  }
  if (name.empty()) return c.reply.syntax_error("Storage controller name not specified");
  if (refuse_if_locked(c, *m, "VBoxManageStorageController.cpp")) return;
  // An index, with -1 for no match, so that it serves both to erase the entry and to write the
  // changed copy back.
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
    // Attachments refer to their controller by name, so they have to go with it, or they would
    // point at nothing. Walking from the end keeps the indexes still to be visited valid after
    // each erase.
    for (size_t i = m->attachments.size(); i-- > 0;) {
      if (m->attachments[i].controller == name)
        m->attachments.erase(m->attachments.begin() + static_cast<long>(i));
    }
    touch(c.session, *m);
    return;
  }
  Controller ctl;
  if (!add.empty()) {
    std::string bus = canonical_bus(add);
    if (bus.empty()) return c.reply.plain_error("Invalid --add argument '" + add + "'");
    if (found >= 0) {
      return c.reply.error(
          "Storage controller named '" + name + "' already exists", kObjectInUse, "SessionMachine",
          "IMachine", true,
          "AddStorageController(Bstr(pszCtl).raw(), StorageBus_SATA, ctl.asOutParam())", 1138,
          "VBoxManageStorageController.cpp");
    }
    // A new controller starts with the default model of its bus, which a --controller option
    // replaces further down. The values follow the order of Controller's fields, so reordering
    // those fields would break this line.
    ctl = {name, bus, default_model(bus), 0, true};
  } else if (found >= 0) {
    // This is a copy, so a bad model or port count found below returns without having altered the
    // machine.
    ctl = m->controllers[static_cast<size_t>(found)];
  } else {
    return c.reply.error("Could not find a storage controller named '" + name + "'",
                         kObjectNotFound, "SessionMachine", "IMachine", true,
                         "GetStorageControllerByName(Bstr(pszCtl).raw(), ctl.asOutParam())", 1160,
                         "VBoxManageStorageController.cpp");
  }
  // The stored bus name is lowered for the two helpers below that take it, model_fits_bus and
  // port_count_range.
  std::string bus = lower(ctl.bus);
  if (!model.empty()) {
    // Filled in by canonical_model and used just for the error text, which reports the model as a
    // number. An unknown model name and a known model on the wrong bus are separate failures with
    // different messages.
    int number = 0;
    std::string canonical = canonical_model(model, &number);
    // The tool names the option by its old name in this message.
    if (canonical.empty()) return c.reply.plain_error("Invalid --type argument '" + model + "'");
    if (!model_fits_bus(canonical, bus)) {
      return c.reply.error("Invalid controller type " + std::to_string(number), kInvalidArg,
                           "StorageControllerWrap", "IStorageController", true,
                           "COMSETTER(ControllerType)(StorageControllerType_" + canonical + ")",
                           1215, "VBoxManageStorageController.cpp");
    }
    ctl.model = canonical;
  }
  if (!ports_s.empty()) {
    unsigned long n = 0, lo = 0, hi = 0;
    parse_uint(ports_s, n);
    // Sets lo and hi for this bus, and both ends are permitted. The test runs on the unsigned long
    // value, before it is narrowed to the int that ports holds.
    port_count_range(bus, lo, hi);
    if (n < lo || n > hi) {
      return c.reply.error("Invalid port count: " + std::to_string(n) + " (must be in range [" +
                               std::to_string(lo) + ", " + std::to_string(hi) + "])",
                           kInvalidArg, "StorageControllerWrap", "IStorageController", true,
                           "COMSETTER(PortCount)(portcount)", 1184,
                           "VBoxManageStorageController.cpp");
    }
    ctl.ports = static_cast<int>(n);
  }
  if (cache_off) ctl.hostiocache = false;
  // Here found can be zero or more only when an existing controller is being changed, since --add
  // with a taken name has already returned. The copy goes back into its own place, which keeps the
  // order of the list.
  if (found >= 0)
    m->controllers[static_cast<size_t>(found)] = ctl;
  else
    m->controllers.push_back(ctl);
  touch(c.session, *m);
}

// Puts a medium into one slot, given by controller, port and device, or empties that slot. The
// slot is validated before the medium is looked at, and the old attachment is dropped only after
// the new medium has passed its checks, so a failed command leaves the slot's content in place.
void cmd_storageattach(Call& c) {
  Machine* m = vm_argument(c, "storageattach");
  if (!m) return;
  // Port and device start as "0", so leaving them out means the controller's first slot.
  std::string ctl, type, medium, port_s = "0", dev_s = "0";
  bool set_uuid = false;
  std::string new_id;
  for (size_t i = 2; i < c.args.size(); ++i) {
    const std::string& a = c.args[i];
    std::string v;
    unsigned long n = 0;
    if (a == "--storagectl") {
      if (!option_value(c, i, ctl)) return;
    } else if (a == "--port") {
      if (!option_value(c, i, port_s)) return;
      if (!parse_uint(port_s, n)) return bad_value_format(c, a);
    } else if (a == "--device") {
      if (!option_value(c, i, dev_s)) return;
      if (!parse_uint(dev_s, n)) return bad_value_format(c, a);
    } else if (a == "--type") {
      if (!option_value(c, i, type)) return;
    } else if (a == "--medium") {
      if (!option_value(c, i, medium)) return;
    } else if (a == "--setuuid") {
      if (!option_value(c, i, new_id)) return;
      set_uuid = true;
    } else if (a == "--mtype" || a == "--nonrotational" || a == "--discard" ||
               a == "--hotpluggable") {
      // These options are accepted and have no effect here. Their value still has to be consumed,
      // or the loop would reject it as an invalid parameter.
      if (!option_value(c, i, v)) return;
    } else
      return c.reply.syntax_error("Invalid parameter '" + a + "'");
  }
  if (ctl.empty() || medium.empty())
    return c.reply.syntax_error("Storage controller and medium are required");
  if (refuse_if_locked(c, *m, "VBoxManageStorageController.cpp")) return;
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
  // With no --type, a floppy controller implies "fdd" and any other bus implies "hdd". A DVD drive
  // therefore has to be asked for by name.
  if (type.empty()) type = lower(controller->bus) == "floppy" ? "fdd" : "hdd";
  if (type != "hdd" && type != "dvddrive" && type != "fdd") {
    return c.reply.syntax_error("Invalid --type argument '" + type + "'");
  }
  // Used only inside the call text that the AttachDevice errors quote.
  const char* device_type = type == "hdd"   ? "DeviceType_HardDisk"
                            : type == "fdd" ? "DeviceType_Floppy"
                                            : "DeviceType_DVD";
  unsigned long port_n = 0, dev_n = 0;
  // Both strings passed parse_uint in the option loop or still hold the default "0", so the
  // results need no second test.
  parse_uint(port_s, port_n);
  parse_uint(dev_s, dev_n);
  int ports = controller_ports(*controller), devices = devices_per_port(*controller);
  // Valid numbers run from 0 to the count minus one: with 2 ports, port 1 is accepted and port 2
  // refused. Comparing before the cast to int matters, since where long has 64 bits a value such
  // as 4294967296 would be cut down to port 0 and pass.
  if (port_n >= static_cast<unsigned long>(ports) || dev_n >= static_cast<unsigned long>(devices)) {
    return c.reply.error("The port and/or device parameter are out of range: port=" +
                             std::to_string(port_n) + " (must be in range [0, " +
                             std::to_string(ports - 1) + "]), device=" + std::to_string(dev_n) +
                             " (must be in range [0, " + std::to_string(devices - 1) + "])",
                         kInvalidArg, "SessionMachine", "IMachine", true,
                         std::string("AttachDevice(Bstr(pszCtl).raw(), port, device, ") +
                             device_type + ", pMedium2Mount)",
                         1041, "VBoxManageStorageController.cpp");
  }
  int port = static_cast<int>(port_n), dev = static_cast<int>(dev_n);
  auto same_slot = [&](const Attachment& a) {
    return a.controller == ctl && a.port == port && a.device == dev;
  };
  // Goes backwards so that an erase does not shift entries still to be visited. It does nothing
  // for a slot that is already empty.
  auto clear_slot = [&] {
    for (size_t i = m->attachments.size(); i-- > 0;) {
      if (same_slot(m->attachments[i]))
        m->attachments.erase(m->attachments.begin() + static_cast<long>(i));
    }
  };
  // "none" is handled before the path is built, because it names no file. Emptying an empty slot
  // succeeds as well.
  if (medium == "none") {
    clear_slot();
    touch(c.session, *m);
    return;
  }
  // "emptydrive" is kept word for word, as other commands compare against that exact text. Passing
  // it through absolute_path would turn it into an ordinary file path.
  std::string path = medium == "emptydrive" ? medium : absolute_path(medium);
  if (path != "emptydrive") {
    if (!file_exists(path)) {
      return c.reply.error(
          "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)", kFileError,
          "MediumWrap", "IMedium", true,
          "OpenMedium(Bstr(pszMedium).raw(), devType, AccessMode_ReadWrite, "
          "fForceNewUuidOnOpen, pMedium2Mount.asOutParam())",
          1065, "VBoxManageStorageController.cpp");
    }
    // A disk or floppy image sits in one slot of a machine only; read-only
    // DVD images may appear in several.
    if (type != "dvddrive") {
      for (const auto& a : m->attachments) {
        // The slot being filled is left out of the search, so attaching the same disk to the slot
        // it already occupies succeeds. A disk at port 0 is refused for port 1 of the same machine
        // until port 0 is cleared.
        if (a.medium != path || same_slot(a)) continue;
        return c.reply.error("Medium '" + path + "' is already attached to this virtual machine",
                             kObjectInUse, "SessionMachine", "IMachine", true,
                             std::string("AttachDevice(Bstr(pszCtl).raw(), port, device, ") +
                                 device_type + ", pMedium2Mount)",
                             1041, "VBoxManageStorageController.cpp");
      }
    }
    Medium& md = register_medium(c.session, path, medium_kind(type));
    // An empty --setuuid value asks for a fresh id. The change is made through the reference to
    // the session's own entry, so it applies to the medium itself and not just to this attachment.
    if (set_uuid) md.uuid = new_id.empty() ? new_uuid() : new_id;
  }
  // Clearing first keeps to one attachment per slot: without it the old medium would stay listed
  // beside the new one.
  clear_slot();
  m->attachments.push_back({ctl, port, dev, type, path});
  touch(c.session, *m);
}

// Takes a medium off the session's list and, with --delete, removes its file as well. The search
// for users comes before both steps, so a medium that is still attached keeps its file and its
// entry.
void cmd_closemedium(Call& c) {
  size_t i = 1;
  std::string kind = "disk";
  // The kind word is optional and shifts the medium's position: "closemedium a.vdi" reads argument
  // 1, "closemedium dvd a.iso" reads argument 2.
  if (c.args.size() > 1 && (c.args[1] == "disk" || c.args[1] == "dvd" || c.args[1] == "floppy")) {
    kind = c.args[1];
    i = 2;
  }
  if (c.args.size() <= i) return c.reply.syntax_error("Missing medium");
  std::string target = c.args[i];
  bool del = false;
  for (size_t k = i + 1; k < c.args.size(); ++k) del = del || c.args[k] == "--delete";
  // The target need not be registered. A listed medium supplies its own path; otherwise the
  // argument is taken as a file path, which must exist. A listed medium is not tested for its
  // file, so an entry whose file has gone can still be closed.
  Medium* md = c.session.find_medium(target);
  std::string path = md ? md->path : absolute_path(target);
  if (!md && !file_exists(path)) {
    return c.reply.error("Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                         kFileError, "MediumWrap", "IMedium", true,
                         "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                         "fForceNewUuidOnOpen, pMedium.asOutParam())",
                         187, "VBoxManageDisk.cpp");
  }
  // Attachments store paths, so the search uses the path even when the target was found in another
  // way.
  std::vector<Machine*> users = c.session.users_of(path);
  if (!users.empty()) {
    std::string names;
    for (Machine* u : users) names += (names.empty() ? "" : ", ") + u->name;
    if (del) {
      c.reply.error("Cannot delete storage: medium '" + path +
                        "' is still attached to the following " + std::to_string(users.size()) +
                        " virtual machine(s): " + names,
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
  if (del) {
    unlink(path.c_str());
    c.reply.progress();
  }
  // Runs with or without --delete, since closing always drops the entry. It uses path, a copy, so
  // it does not depend on md staying valid.
  c.session.remove_medium(path);
  c.session.save();
}

// The subcommand comes before the machine here, so the machine is args[2] and is looked up
// directly instead of through vm_argument.
void cmd_sharedfolder(Call& c) {
  if (c.args.size() < 3) return c.reply.syntax_error("Not enough parameters");
  const std::string& sub = c.args[1];
  Machine* m = c.session.find(c.args[2]);
  if (!m) return c.reply.machine_not_found(c.args[2], "sharedfolder");
  std::string name, host;
  for (size_t i = 3; i < c.args.size(); ++i) {
    const std::string& a = c.args[i];
    if (a == "--name") {
      if (!option_value(c, i, name)) return;
    } else if (a == "--hostpath") {
      if (!option_value(c, i, host)) return;
    } else if (a == "--transient" || a == "--automount" || a == "--readonly")
      continue;
    else
      return c.reply.syntax_error("Invalid parameter '" + a + "'");
  }
  if (name.empty()) return c.reply.syntax_error("Shared folder name required");
  if (refuse_if_locked(c, *m, "VBoxManageMisc.cpp")) return;
  // A match ends the command either way: remove erases it and returns at once, which is why
  // erasing in a forward loop does no harm, and otherwise the name counts as taken.
  for (size_t i = 0; i < m->shared_folders.size(); ++i) {
    if (m->shared_folders[i].name != name) continue;
    if (sub == "remove") {
      m->shared_folders.erase(m->shared_folders.begin() + static_cast<long>(i));
      touch(c.session, *m);
      return;
    }
    return c.reply.error("Shared folder named '" + name + "' already exists", kObjectInUse,
                         "SessionMachine", "IMachine", true,
                         "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), fWritable, "
                         "fAutoMount, Bstr(pszAutoMountPoint).raw())",
                         1147, "VBoxManageMisc.cpp");
  }
  // Getting past the loop means that no folder has this name, which is a failure for remove and
  // the condition that add needs.
  if (sub == "remove") {
    return c.reply.error("Could not find a shared folder named '" + name + "'", kObjectNotFound,
                         "SessionMachine", "IMachine");
  }
  if (sub != "add") return c.reply.syntax_error("Invalid parameter '" + sub + "'");
  if (host.empty()) return c.reply.syntax_error("Host path required");
  // The host path is stored in absolute form, so it does not depend on the directory the command
  // was run from. It is not checked for existence.
  m->shared_folders.push_back({name, absolute_path(host)});
  touch(c.session, *m);
}

// Manages a machine's named bandwidth groups. Adding and removing are refused while the machine is
// locked, but set has no such test, so a limit can be changed while it runs.
void cmd_bandwidthctl(Call& c) {
  Machine* m = vm_argument(c, "bandwidthctl");
  if (!m) return;
  if (c.args.size() < 3) return c.reply.syntax_error("Missing subcommand");
  const std::string& sub = c.args[2];
  // Answered before the group name is required, and it returns without touch because nothing has
  // changed.
  if (sub == "list") {
    for (const auto& g : m->bw_groups) {
      c.reply.out += "Name: '" + g.name + "', Type: " + g.type +
                     ", Limit: " + std::to_string(g.limit) + " bytes/sec\n";
    }
    return;
  }
  if (c.args.size() < 4) return c.reply.syntax_error("Missing bandwidth group name");
  const std::string& name = c.args[3];
  std::string type, limit_s;
  for (size_t i = 4; i < c.args.size(); ++i) {
    if (c.args[i] == "--type") {
      if (!option_value(c, i, type)) return;
    } else if (c.args[i] == "--limit") {
      if (!option_value(c, i, limit_s)) return;
    } else
      return c.reply.syntax_error("Invalid parameter '" + c.args[i] + "'");
  }
  // Stays 0 when --limit is left out. The add branch accepts that and stores 0, while set tests
  // limit_s itself, so a missing limit is not mistaken for a given zero.
  long long limit = 0;
  if (!limit_s.empty() && !parse_limit(limit_s, limit)) {
    return c.reply.syntax_error("Limit '" + limit_s + "' is invalid");
  }
  // Pointer and index describe the same entry: set writes through the pointer, remove erases by
  // index. The pointer goes stale once the vector grows or shrinks, so it must not be used after
  // the push_back or erase below.
  BandwidthGroup* group = nullptr;
  size_t index = 0;
  for (size_t i = 0; i < m->bw_groups.size(); ++i) {
    if (m->bw_groups[i].name == name) group = &m->bw_groups[i], index = i;
  }
  bool running = machine_locked(*m);
  if (sub == "add") {
    if (running)
      return c.reply.error("Bandwidth groups cannot be created while the VM is running",
                           kInvalidVmState, "SessionMachine", "IBandwidthControl");
    if (type != "network" && type != "disk")
      return c.reply.syntax_error("Invalid bandwidth group type");
    if (group)
      return c.reply.error("Bandwidth group named '" + name + "' already exists", kObjectInUse,
                           "BandwidthControlWrap", "IBandwidthControl");
    m->bw_groups.push_back({name, type == "network" ? "Network" : "Disk", limit});
  } else if (sub == "set" || sub == "remove") {
    if (!group) {
      return c.reply.error("The bandwidth group '" + name + "' does not exist", kObjectNotFound,
                           "BandwidthControlWrap", "IBandwidthControl");
    }
    if (sub == "set") {
      if (limit_s.empty()) return c.reply.syntax_error("Missing --limit");
      group->limit = limit;
    } else {
      if (running)
        return c.reply.error("Bandwidth groups cannot be deleted while the VM is running",
                             kInvalidVmState, "SessionMachine", "IBandwidthControl");
      m->bw_groups.erase(m->bw_groups.begin() + static_cast<long>(index));
    }
  } else {
    return c.reply.syntax_error("Invalid parameter '" + sub + "'");
  }
  // Reached only when add, set or remove succeeded, as each failure above returns first.
  touch(c.session, *m);
}

}  // namespace emu
