/*
 * Turns machines and media into tab-separated text records and back, and shares them between
 * processes under a file lock. Constructing a Session takes the lock, removes leftovers of dead
 * writers and loads the registry, which in turn loads each machine's own file. Callers then change
 * the loaded vectors directly and must call save() to write them, since the destructor only gives
 * up the lock. Lookups return pointers into those vectors, so load() or a removal can leave them
 * dangling.
 */
#include "emulator/hypervisor/registry.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include "emulator/hypervisor/emu_util.h"

namespace emu {

namespace {

// Escapes each field before the separators go in, so records() can split on raw tabs and newlines.
// The fields prop, memory and 256 become one line of three words with a tab between them.
std::string record(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) line += '\t';
    line += escape(fields[i]);
  }
  return line + "\n";
}

// Splits first and unescapes afterwards, so a tab or newline that unescape() restores stays inside
// its field. Skipping empty lines also drops the empty piece after the final newline.
std::vector<std::vector<std::string>> records(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  for (const auto& line : split(text, '\n')) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    for (const auto& f : split(line, '\t')) fields.push_back(unescape(f));
    out.push_back(fields);
  }
  return out;
}

// Six decimals keep times in seconds to the microsecond: 1.5 is written as 1.500000.
std::string num(double v) {
  char buf[64];
  snprintf(buf, sizeof(buf), "%.6f", v);
  return buf;
}

// Text that does not begin with a number gives 0, so a field padded in as empty reads as 0.
int to_int(const std::string& s) { return atoi(s.c_str()); }

// Takes one pair of braces off: {ab} gives ab. A bare {} is returned as it is, because something
// must stand between the braces.
std::string strip_braces(const std::string& s) {
  if (s.size() > 2 && s.front() == '{' && s.back() == '}') return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

std::string Machine::dir() const { return dir_name(cfg_file); }

// The default applies only to an absent key; a key stored with an empty value returns that empty
// value.
std::string Machine::prop(const std::string& key, const std::string& def) const {
  auto it = props.find(key);
  return it == props.end() ? def : it->second;
}

// UUIDs are tried on all snapshots before any name, so a UUID match wins over a name match. Names
// are compared with their braces intact, and of two equal names the earlier snapshot is found.
Snapshot* Machine::find_snapshot(const std::string& name_or_uuid) {
  std::string key = strip_braces(name_or_uuid);
  for (auto& s : snapshots) {
    if (s.uuid == key) return &s;
  }
  for (auto& s : snapshots) {
    if (s.name == name_or_uuid) return &s;
  }
  return nullptr;
}

// The field order of each record here must match the indexes machine_from_text() reads. cfg_file
// is left out, as the reader knows the path already.
std::string machine_to_text(const Machine& m) {
  std::string t = "emu-machine-v1\n";
  t += record({"uuid", m.uuid});
  t += record({"name", m.name});
  t += record({"ostype", m.ostype});
  t += record({"description", m.description});
  for (const auto& p : m.props) t += record({"prop", p.first, p.second});
  for (const auto& r : m.natpf) t += record({"natpf", r});
  for (const auto& c : m.controllers) {
    t +=
        record({"ctl", c.name, c.bus, c.model, std::to_string(c.ports), c.hostiocache ? "1" : "0"});
  }
  for (const auto& a : m.attachments) {
    t += record(
        {"att", a.controller, std::to_string(a.port), std::to_string(a.device), a.type, a.medium});
  }
  for (const auto& f : m.shared_folders) t += record({"sf", f.name, f.path});
  for (const auto& g : m.bw_groups) t += record({"bw", g.name, g.type, std::to_string(g.limit)});
  for (const auto& s : m.snapshots) {
    t += record(
        {"snap", s.uuid, s.name, s.parent, s.description, num(s.time), s.online ? "1" : "0"});
  }
  t += record({"cursnap", m.current_snapshot});
  t += record({"state", m.state, num(m.state_time), m.state_file});
  t += record({"vmproc", std::to_string(m.pid), std::to_string(m.gen), m.stuck ? "1" : "0",
               m.start_result, m.start_marker, num(m.vm_start)});
  // Written only while a late failure is pending; without the record the reader keeps the default
  // of 0.
  if (m.late_fail_queries > 0)
    t += record({"latefail", std::to_string(m.late_fail_queries), m.late_fail_marker});
  return t;
}

// A wrong first line returns false with m untouched. After that m is reset, so a later false
// leaves it partly filled. Records with an unknown key are ignored.
bool machine_from_text(const std::string& text, Machine& m) {
  if (!starts_with(text, "emu-machine-v1\n")) return false;
  // The path is not part of the text, so it has to be carried over the reset.
  std::string cfg = m.cfg_file;
  m = Machine();
  m.cfg_file = cfg;
  // 15 is the length of the header line, 14 characters and its newline.
  for (auto& f : records(text.substr(15))) {
    // Pads short records with empty strings so that every index below exists. The longest records,
    // snap and vmproc, have seven fields, so nothing known is cut off.
    f.resize(8);
    const std::string& k = f[0];
    if (k == "uuid")
      m.uuid = f[1];
    else if (k == "name")
      m.name = f[1];
    else if (k == "ostype")
      m.ostype = f[1];
    else if (k == "description")
      m.description = f[1];
    else if (k == "prop")
      m.props[f[1]] = f[2];
    else if (k == "natpf")
      m.natpf.push_back(f[1]);
    else if (k == "ctl")
      m.controllers.push_back({f[1], f[2], f[3], to_int(f[4]), f[5] == "1"});
    else if (k == "att")
      m.attachments.push_back({f[1], to_int(f[2]), to_int(f[3]), f[4], f[5]});
    else if (k == "sf")
      m.shared_folders.push_back({f[1], f[2]});
    else if (k == "bw")
      m.bw_groups.push_back({f[1], f[2], atoll(f[3].c_str())});
    else if (k == "snap")
      m.snapshots.push_back({f[1], f[2], f[3], f[4], atof(f[5].c_str()), f[6] == "1"});
    else if (k == "cursnap")
      m.current_snapshot = f[1];
    else if (k == "state") {
      m.state = f[1];
      m.state_time = atof(f[2].c_str());
      m.state_file = f[3];
    } else if (k == "vmproc") {
      m.pid = to_int(f[1]);
      m.gen = atoll(f[2].c_str());
      m.stuck = f[3] == "1";
      m.start_result = f[4];
      m.start_marker = f[5];
      m.vm_start = atof(f[6].c_str());
    } else if (k == "latefail") {
      m.late_fail_queries = to_int(f[1]);
      m.late_fail_marker = f[2];
    }
  }
  return !m.uuid.empty() && !m.name.empty();
}

// The path is set before parsing because machine_from_text() preserves it.
bool load_machine_file(const std::string& path, Machine& m) {
  std::string text;
  if (!read_file(path, text)) return false;
  m.cfg_file = path;
  return machine_from_text(text, m);
}

// An empty VBOX_USER_HOME counts as unset.
std::string hypervisor_home() {
  const char* v = getenv("VBOX_USER_HOME");
  if (v && *v) return v;
  const char* h = getenv("HOME");
  return std::string(h ? h : "") + "/.VirtualBox";
}

void remove_stale_temporaries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // The last .tmp in the name counts, and it needs text on both sides: vm1.vbox.tmp1234 gives
    // the digits 1234.
    size_t p = n.rfind(".tmp");
    if (p == std::string::npos || p == 0 || p + 4 >= n.size()) continue;
    std::string digits = n.substr(p + 4);
    // Nine digits at most keep the number within an int for atoi.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    int pid = atoi(digits.c_str());
    if (pid != getpid() && !process_alive(pid)) stale.push_back(dir + "/" + n);
  }
  closedir(d);
  // Deleting waits until the directory has been read, so the listing does not change under
  // readdir.
  for (const auto& path : stale) unlink(path.c_str());
}

Session::Session(const std::string& home) : home_(home) {
  make_dirs(home_);
  std::string lock = home_ + "/emu-registry.lock";
  // Close-on-exec keeps the descriptor, and with it the lock, out of programs started from this
  // process.
  lock_fd_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // The session stays empty and ok() returns false.
  if (lock_fd_ < 0) return;
  relock();
  // A VBoxManage killed while it wrote the registry or a machine file
  // leaves its temporary file; nobody else writes these names under the
  // lock, so what a dead writer left is garbage.
  remove_stale_temporaries(home_);
  load();
  // The machine folders are known only after load(), so their leftovers are removed last.
  for (const auto& m : machines) {
    remove_stale_temporaries(m.dir());
    remove_stale_temporaries(m.dir() + "/Snapshots");
  }
}

// Closing the descriptor drops the flock once no forked copy of it is open.
Session::~Session() {
  if (lock_fd_ >= 0) close(lock_fd_);
}

void Session::unlock() {
  if (lock_fd_ >= 0) flock(lock_fd_, LOCK_UN);
}

// A signal can interrupt the wait with EINTR, so the call is repeated. Data read before unlock()
// may be outdated by now; load() refreshes it.
void Session::relock() {
  while (flock(lock_fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

void Session::load() {
  machines.clear();
  inaccessible.clear();
  media.clear();
  svc_start = 0;
  std::string text;
  // A home without a registry file is simply an empty one.
  if (!read_file(home_ + "/emu-registry.txt", text)) return;
  // The header line comes through as a record too, but its key matches no branch.
  for (auto& f : records(text)) {
    f.resize(5);
    if (f[0] == "svcstart") {
      svc_start = atof(f[1].c_str());
    } else if (f[0] == "machine") {
      Machine m;
      // A machine whose file vanished stays registered, inaccessible, as
      // on a real host; so does one whose path now holds another machine's
      // file (its slot emptied and used again).
      if (load_machine_file(f[1], m) && (f[2].empty() || m.uuid == f[2])) {
        machines.push_back(m);
      } else if (!f[2].empty()) {
        // The process id comes from the registry's own copy, since the machine file that also
        // holds it cannot be used.
        inaccessible.push_back({f[1], f[2], to_int(f[3])});
      }
    } else if (f[0] == "medium") {
      media.push_back({f[1], f[2], f[3]});
    }
  }
}

bool Session::save() {
  std::string reg = "emu-registry-v1\n";
  reg += record({"svcstart", num(svc_start)});
  bool ok = true;
  for (const auto& m : machines) {
    // The registry record is added before the folder check, so a machine without a folder stays
    // registered.
    reg += record({"machine", m.cfg_file, m.uuid, std::to_string(m.pid)});
    // Only createvm makes a machine's folder. One deleted under a running
    // VM (its slot removed) stays gone: saving must not bring it back, or
    // a VM whose job was abandoned would look like one that still has its
    // folder. Its settings cannot be written, as on a real host.
    if (!is_dir(m.dir())) continue;
    // The write stands left of && so that an earlier failure does not skip the remaining machines.
    ok = write_file_atomic(m.cfg_file, machine_to_text(m)) && ok;
  }
  for (const auto& m : inaccessible) {
    reg += record({"machine", m.cfg_file, m.uuid, std::to_string(m.pid)});
  }
  for (const auto& md : media) reg += record({"medium", md.type, md.uuid, md.path});
  return write_file_atomic(home_ + "/emu-registry.txt", reg) && ok;
}

Machine* Session::find(const std::string& name_or_uuid) {
  std::string key = strip_braces(name_or_uuid);
  for (auto& m : machines) {
    if (m.uuid == key) return &m;
  }
  for (auto& m : machines) {
    if (m.name == name_or_uuid) return &m;
  }
  return nullptr;
}

// Only the UUID can be searched, as the name is stored in the settings file.
InaccessibleMachine* Session::find_inaccessible(const std::string& uuid) {
  std::string key = strip_braces(uuid);
  for (auto& m : inaccessible) {
    if (m.uuid == key) return &m;
  }
  return nullptr;
}

// Compares the text as given, so pass the UUID without braces. The function returns right after
// the erase, when the index and a reference to the erased entry's uuid are no longer usable.
void Session::remove_inaccessible(const std::string& uuid) {
  for (size_t i = 0; i < inaccessible.size(); ++i) {
    if (inaccessible[i].uuid == uuid) {
      inaccessible.erase(inaccessible.begin() + static_cast<long>(i));
      return;
    }
  }
}

// The argument is tried as a UUID first and then, made absolute, as a path.
Medium* Session::find_medium(const std::string& path_or_uuid) {
  std::string key = strip_braces(path_or_uuid);
  for (auto& md : media) {
    if (md.uuid == key) return &md;
  }
  std::string abs = absolute_path(path_or_uuid);
  for (auto& md : media) {
    if (md.path == abs) return &md;
  }
  return nullptr;
}

std::vector<Machine*> Session::users_of(const std::string& path) {
  std::vector<Machine*> out;
  for (auto& m : machines) {
    for (const auto& a : m.attachments) {
      if (a.medium == path) {
        out.push_back(&m);
        // Lists a machine once even if it attaches the medium several times.
        break;
      }
    }
  }
  return out;
}

// Drops the entry from memory only; save() makes it last, and the files on disk stay.
void Session::remove_machine(const std::string& uuid) {
  for (size_t i = 0; i < machines.size(); ++i) {
    if (machines[i].uuid == uuid) {
      machines.erase(machines.begin() + static_cast<long>(i));
      return;
    }
  }
}

// Attachments that name the path are not changed.
void Session::remove_medium(const std::string& path) {
  for (size_t i = 0; i < media.size(); ++i) {
    if (media[i].path == path) {
      media.erase(media.begin() + static_cast<long>(i));
      return;
    }
  }
}

}  // namespace emu
