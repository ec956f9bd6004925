/*
 * Routes a command line to its handler and holds the helpers that handlers share for machine
 * state, locking, waiting and media. A handler works on the locked session in its Call; after
 * changing a machine it can use touch to raise the generation and save, then wait_for_vm to wait
 * until the VM process has seen that number. Both wait functions give up the lock while they poll
 * and reload the session afterwards, so unsaved changes and earlier Machine pointers must not be
 * relied on after them.
 */
#include "emulator/hypervisor/commands.h"

#include <signal.h>
#include <unistd.h>

#include "emulator/hypervisor/emu_util.h"
#include "emulator/hypervisor/guest.h"
#include "lib/clock.h"

namespace emu {

void dispatch(Call& c) {
  if (c.args.empty()) {
    c.reply.syntax_error("No command given");
    return;
  }
  const std::string& cmd = c.args[0];
  struct Entry {
    const char* name;
    void (*fn)(Call&);
  };
  static const Entry kTable[] = {
      {"--version", cmd_version},
      {"-v", cmd_version},
      {"-V", cmd_version},
      {"list", cmd_list},
      {"showvminfo", cmd_showvminfo},
      {"showhdinfo", cmd_showhdinfo},
      {"showmediuminfo", cmd_showhdinfo},
      {"debugvm", cmd_debugvm},
      {"createvm", cmd_createvm},
      {"registervm", cmd_registervm},
      {"unregistervm", cmd_unregistervm},
      {"modifyvm", cmd_modifyvm},
      {"storagectl", cmd_storagectl},
      {"storageattach", cmd_storageattach},
      {"closemedium", cmd_closemedium},
      {"sharedfolder", cmd_sharedfolder},
      {"bandwidthctl", cmd_bandwidthctl},
      {"startvm", cmd_startvm},
      {"controlvm", cmd_controlvm},
      {"snapshot", cmd_snapshot},
  };
  // Runs before the lookup so that a handler does not see a machine as running when its process
  // has already died.
  refresh_liveness(c.session);
  for (const auto& e : kTable) {
    if (cmd == e.name) {
      e.fn(c);
      return;
    }
  }
  c.reply.syntax_error("Invalid command '" + cmd + "'");
}

// Names missing from the list, such as poweroff, saved and aborted, count as offline, and so does
// an unknown state.
bool state_online(const std::string& s) {
  static const char* kOnline[] = {"running",
                                  "paused",
                                  "starting",
                                  "stopping",
                                  "saving",
                                  "restoring",
                                  "gurumeditation",
                                  "livesnapshotting",
                                  "deletingsnapshotlive",
                                  "deletingsnapshotlivepaused",
                                  "onlinesnapshotting",
                                  "teleporting"};
  for (const char* o : kOnline) {
    if (s == o) return true;
  }
  return false;
}

std::string state_long_name(const std::string& s) {
  if (s == "poweroff") return "powered off";
  if (s == "gurumeditation") return "guru meditation";
  if (s == "livesnapshotting") return "live snapshotting";
  return s;
}

// A machine stored as running with generation 7 whose process is gone becomes aborted, with pid 0
// and generation 8. The session is saved only if something changed.
bool refresh_liveness(Session& s) {
  bool changed = false;
  for (auto& m : s.machines) {
    if (state_online(m.state) && !process_alive(m.pid)) {
      m.state = "aborted";
      m.state_time = wall_now();
      m.pid = 0;
      m.gen++;
      changed = true;
    }
  }
  // For these machines only the dead pid is cleared; no state or generation is touched.
  for (auto& m : s.inaccessible) {
    if (m.pid && !process_alive(m.pid)) {
      m.pid = 0;
      changed = true;
    }
  }
  if (changed) s.save();
  return changed;
}

bool machine_locked(const Machine& m) { return state_online(m.state) && process_alive(m.pid); }

// A caller has to stop when this returns true, since the reply already holds the error. A saved
// machine has no live process to lock it but is refused as well, while poweroff and aborted pass.
bool refuse_if_locked(Call& c, const Machine& m, const std::string& file) {
  if (machine_locked(m)) {
    c.reply.error(
        "The machine '" + m.name + "' is already locked for a session (or being unlocked)",
        kInvalidObjectState, "MachineWrap", "IMachine", true,
        "LockMachine(a->session, LockType_Write)", 1030, file);
    return true;
  }
  if (m.state == "saved") {
    c.reply.error("The machine is not mutable (state is Saved)", kInvalidVmState, "SessionMachine",
                  "IMachine", true);
    return true;
  }
  return false;
}

// The result is the number to hand to wait_for_vm. Saving here matters, because that function
// reloads the session and would lose a change held only in memory.
long long touch(Session& s, Machine& m) {
  m.gen++;
  s.save();
  return m.gen;
}

namespace {

long long acknowledged_gen(const std::string& path) {
  std::string text;
  GuestState gs;
  // A file that is missing or cannot be parsed gives -1, which is below any generation counted up
  // from zero, so the caller just polls again.
  if (!read_file(path, text) || !gs.from_text(text)) return -1;
  return gs.seen_gen;
}

}  // namespace

// For generation 8, a guest state file still showing 7 means another short sleep, and 8 or more
// ends the wait with true. An unknown uuid returns at once, with the lock still held and nothing
// reloaded.
bool wait_for_vm(Session& s, const std::string& uuid, long long gen, double seconds) {
  Machine* m = s.find(uuid);
  if (!m) return false;
  // Copied before the lock is released, because m belongs to session data that is loaded anew
  // below.
  int pid = m->pid;
  std::string gpath = m->guest_state_path();
  s.unlock();
  // Real seconds: this waits for a real process, whatever the clock scale.
  double deadline = now_seconds() + seconds * time_scale();
  bool ok = false;
  while (now_seconds() < deadline) {
    if (!process_alive(pid)) break;
    if (acknowledged_gen(gpath) >= gen) {
      ok = true;
      break;
    }
    sleep_seconds(0.005 * time_scale());
  }
  s.relock();
  s.load();
  return ok;
}

bool wait_for_exit(Session& s, const std::string& uuid, double seconds) {
  Machine* m = s.find(uuid);
  // A machine that is not registered counts as having no process, so there is nothing to wait for.
  if (!m) return true;
  int pid = m->pid;
  s.unlock();
  double deadline = now_seconds() + seconds * time_scale();
  while (process_alive(pid) && now_seconds() < deadline) sleep_seconds(0.005 * time_scale());
  s.relock();
  s.load();
  // Asked again after the reload, so an exit that happens while the lock is being taken back still
  // counts.
  return !process_alive(pid);
}

Machine* vm_argument(Call& c, const std::string& command) {
  if (c.args.size() < 2) {
    c.reply.syntax_error("Missing VM name");
    return nullptr;
  }
  Machine* m = c.session.find(c.args[1]);
  if (!m) c.reply.machine_not_found(c.args[1], command);
  return m;
}

// With the arguments modifyvm, vm1, --memory, 512 and i at 2, value becomes 512 and i becomes 3,
// so the caller's loop goes on behind the value. An option in last place is the error case.
bool option_value(Call& c, size_t& i, std::string& value) {
  if (i + 1 >= c.args.size()) {
    c.reply.syntax_error("Missing argument to '" + c.args[i] + "'");
    return false;
  }
  value = c.args[++i];
  return true;
}

const char* camel_state(const std::string& s) {
  if (s == "poweroff") return "PoweredOff";
  if (s == "saved") return "Saved";
  if (s == "aborted") return "Aborted";
  if (s == "running") return "Running";
  if (s == "paused") return "Paused";
  if (s == "gurumeditation") return "Stuck";
  if (s == "starting") return "Starting";
  if (s == "stopping") return "Stopping";
  if (s == "saving") return "Saving";
  if (s == "restoring") return "Restoring";
  // Online states without a spelling of their own, such as teleporting, end up here too.
  return "Null";
}

std::string medium_access_error(const std::string& path) {
  return "Could not open the medium '" + path +
         "'.\nVD: error VERR_FILE_NOT_FOUND opening image file '" + path +
         "' (VERR_FILE_NOT_FOUND).";
}

std::string medium_kind(const std::string& type) {
  if (type == "dvddrive") return "dvd";
  if (type == "fdd") return "floppy";
  return "disk";
}

// Media are matched by the exact path text, and an entry already there keeps its kind whatever the
// caller passes. Nothing is saved here, so the caller has to save the session for a new entry to
// last.
Medium& register_medium(Session& s, const std::string& path, const std::string& kind) {
  for (auto& md : s.media) {
    if (md.path == path) return md;
  }
  s.media.push_back({kind, new_uuid(), path});
  return s.media.back();
}

// Results are not checked, so a file that was never made does not stop the rest. The folder comes
// last because rmdir fails while anything is left in it.
void delete_machine_files(const Machine& m) {
  std::string dir = m.dir();
  remove_tree(dir + "/Logs");
  remove_tree(dir + "/Snapshots");
  unlink(m.cfg_file.c_str());
  unlink((m.cfg_file + "-prev").c_str());
  unlink(m.guest_state_path().c_str());
  rmdir(dir.c_str());  // only when empty, as the real tool does
}

}  // namespace emu
