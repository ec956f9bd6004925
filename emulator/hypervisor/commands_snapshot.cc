// The snapshot command: take, list, delete, restorecurrent and restore.
#include <unistd.h>

#include "emulator/hypervisor/commands.h"
#include "emulator/hypervisor/emu_util.h"

namespace emu {

namespace {

// Keeps a tree of snapshots in a flat list, where each entry names its parent's UUID and an empty
// parent marks a root. The current snapshot is the point where the next one is attached; deleting
// moves it to the parent and restoring moves it to the chosen entry. A snapshot of a running,
// paused or saved machine also owns a state file named after its UUID. Restoring copies that file
// and leaves the machine "saved", so that the next start resumes from the copy.
constexpr double kAckSeconds = 15;  // real seconds a VM process gets to react

// Holds the whole file in memory and reports false if either half fails; the callers use that
// result to decide whether a saved state exists.
bool copy_file(const std::string& from, const std::string& to) {
  std::string data;
  return read_file(from, data) && write_file_atomic(to, data);
}

void list_human(const Machine& m, const std::string& parent, const std::string& indent,
                std::string& out) {
  // Walks the full list once per parent and recurses into each match, so children follow their
  // parent directly and siblings keep list order. A root is indented by three spaces, its child by
  // six, a grandchild by nine.
  for (const auto& s : m.snapshots) {
    if (s.parent != parent) continue;
    out += "   " + indent + "Name: " + s.name + " (UUID: " + s.uuid + ")" +
           (s.uuid == m.current_snapshot ? " *" : "") + "\n";
    if (!s.description.empty()) {
      if (s.description.find('\n') != std::string::npos) {
        out += "   " + indent + "Description:\n" + s.description + "\n";
      } else {
        out += "   " + indent + "Description: " + s.description + "\n";
      }
    }
    list_human(m, s.uuid, indent + "   ", out);
  }
}

}  // namespace

void cmd_snapshot(Call& c) {
  Machine* m = vm_argument(c, "snapshot");
  if (!m) return;
  if (c.args.size() < 3) return c.reply.syntax_error("Missing snapshot command");
  const std::string sub = c.args[2];
  const std::string uuid = m->uuid;
  Reply& r = c.reply;
  // Shared by list and restore: the text goes to normal output, and only the status tells a script
  // that nothing was found.
  auto none = [&] {
    r.out += "This machine does not have any snapshots\n";
    r.status = 1;
  };
  if (sub == "list") {
    if (m->snapshots.empty()) return none();
    bool mr = false;
    for (const auto& a : c.args) mr = mr || a == "--machinereadable" || a == "-m";
    if (mr) {
      r.out += snapshots_machine_readable(*m);
    } else {
      list_human(*m, "", "", r.out);
    }
    return;
  }
  if (sub == "take") {
    if (c.args.size() < 4) return r.syntax_error("Missing snapshot name");
    std::string name = c.args[3], desc;
    for (size_t i = 4; i < c.args.size(); ++i) {
      if (c.args[i] == "--description" && i + 1 < c.args.size()) desc = c.args[++i];
    }
    // An online machine must be in one of three settled states. In any other one its process is
    // busy changing, and the copied guest state could belong to neither side.
    if (state_online(m->state) && m->state != "running" && m->state != "paused" &&
        m->state != "gurumeditation") {
      return r.error(std::string("Cannot take a snapshot of the machine while it is changing the "
                                 "state (machine state: ") +
                         camel_state(m->state) + ")",
                     kInvalidVmState, "SessionMachine", "IMachine", true);
    }
    Snapshot s;
    s.uuid = new_uuid();
    s.name = name;
    s.description = desc;
    // Empty when there is no current snapshot, which makes this one a root.
    s.parent = m->current_snapshot;
    s.time = wall_now();
    // Delete and restore build this same path from the UUID, so the three places must change
    // together.
    std::string file = m->dir() + "/Snapshots/{" + s.uuid + "}.sav";
    make_dirs(m->dir() + "/Snapshots");
    if (machine_locked(*m)) {
      // The guest is held still while its state is copied.
      std::string before = m->state;
      if (before == "running") {
        m->state = "paused";
        wait_for_vm(c.session, uuid, touch(c.session, *m), kAckSeconds);
        // The record may have been replaced during the wait, so the pointer is fetched again and
        // may be null.
        m = c.session.find(uuid);
        if (!m)
          return r.error("The machine went away", kObjectNotFound, "SessionMachine", "IMachine");
      }
      // The flag follows the copy: if the guest state can't be read or written, the snapshot is
      // kept as one without a saved state.
      s.online = copy_file(m->guest_state_path(), file);
      // Resumes only what was paused here. A guest that was already paused stays so, and a state
      // that changed during the wait is not overwritten.
      if (before == "running" && m->state == "paused") {
        m->state = "running";
        touch(c.session, *m);
      }
    } else if (m->state == "saved" && !m->state_file.empty()) {
      // The snapshot needs its own copy, because a later restore deletes the machine's state file.
      s.online = copy_file(m->state_file, file);
    }
    m->snapshots.push_back(s);
    m->current_snapshot = s.uuid;
    c.session.save();
    r.progress();
    r.flush();  // the progress line comes first, as in the real tool
    r.out += "Snapshot taken. UUID: " + s.uuid + "\n";
    return;
  }
  if (sub == "delete") {
    if (c.args.size() < 4) return r.syntax_error("Missing snapshot name");
    Snapshot* s = m->find_snapshot(c.args[3]);
    if (!s) {
      return r.error("Could not find a snapshot named '" + c.args[3] + "'", kObjectNotFound,
                     "MachineWrap", "IMachine", true,
                     "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())", 575,
                     "VBoxManageSnapshot.cpp");
    }
    // A copy, since s points into the list and the erase below would invalidate it while its UUID
    // and parent are still needed.
    Snapshot gone = *s;
    r.out += "Deleting snapshot '" + gone.name + "' (" + gone.uuid + ")\n";
    for (auto& other : m->snapshots) {
      // Children move up one level. With A, B below A and C below B, deleting B gives C the parent
      // A, and a current snapshot of B becomes A.
      if (other.parent == gone.uuid) other.parent = gone.parent;
    }
    if (m->current_snapshot == gone.uuid) m->current_snapshot = gone.parent;
    for (size_t i = 0; i < m->snapshots.size(); ++i) {
      if (m->snapshots[i].uuid == gone.uuid)
        m->snapshots.erase(m->snapshots.begin() + static_cast<long>(i));
    }
    // A snapshot without a saved state has no such file; the call then fails and its result is
    // ignored.
    unlink((m->dir() + "/Snapshots/{" + gone.uuid + "}.sav").c_str());
    c.session.save();
    r.progress();
    return;
  }
  if (sub == "restorecurrent" || sub == "restore") {
    if (m->snapshots.empty()) return none();
    // A restore without a name yields null and is reported below with an empty name.
    Snapshot* s = sub == "restore" ? (c.args.size() > 3 ? m->find_snapshot(c.args[3]) : nullptr)
                                   : m->find_snapshot(m->current_snapshot);
    if (!s) {
      return r.error("Could not find a snapshot named '" +
                         (c.args.size() > 3 ? c.args[3] : std::string()) + "'",
                     kObjectNotFound, "MachineWrap", "IMachine");
    }
    // The tool names the snapshot before it asks for the restore, so the
    // line comes first however the restore ends.
    r.out += "Restoring snapshot '" + s->name + "' (" + s->uuid + ")\n";
    r.flush();
    if (machine_locked(*m)) {
      return r.error(
          std::string("Cannot delete the current state of the running machine (machine state: ") +
              camel_state(m->state) + ")",
          kInvalidVmState, "SessionMachine", "IMachine", true,
          "RestoreSnapshot(pSnapshot, progress.asOutParam())", 617, "VBoxManageSnapshot.cpp");
    }
    std::string from = m->dir() + "/Snapshots/{" + s->uuid + "}.sav";
    // The machine gets a fresh copy instead of the snapshot's file. The next restore unlinks the
    // machine's state file, and with a shared file that would destroy the snapshot.
    std::string to = m->dir() + "/Snapshots/restored-" + new_uuid() + ".sav";
    if (s->online && !copy_file(from, to)) {
      // A snapshot of a running VM whose saved state is gone cannot be
      // restored; the machine stays as it was.
      unlink(to.c_str());
      r.err += "0%...\nProgress state: VBOX_E_FILE_ERROR\n";
      r.plain_error("Snapshot operation failed");
      r.error("Could not find file for the saved state '" + from + "' (VERR_FILE_NOT_FOUND)",
              kFileError, "SessionMachine", "IMachine", false);
      return;
    }
    // Nothing is removed before the copy has succeeded, so a failed restore can return with the
    // old state intact.
    if (!m->state_file.empty()) unlink(m->state_file.c_str());
    unlink(m->guest_state_path().c_str());
    m->state_file.clear();
    m->state = "poweroff";
    if (s->online) {
      // State and file are set as a pair, because cmd_startvm asks for both before it passes
      // "--restore".
      m->state = "saved";
      m->state_file = to;
    }
    m->state_time = wall_now();
    m->current_snapshot = s->uuid;
    c.session.save();
    r.progress();
    return;
  }
  r.syntax_error("Invalid parameter '" + sub + "'");
}

}  // namespace emu
