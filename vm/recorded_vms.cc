/*
 * Keeps the list of recorded VMs as a JSON file in the hypervisor's home directory. Every read or
 * change goes through edit_recorded_vms, which takes an exclusive lock, parses the file into
 * entries, lets a callback alter them and writes them back only if the callback asks for it.
 * record_vm and forget_vms are such callbacks. The lock sits on a file of its own, so it holds
 * however the record itself is replaced.
 */
#include "vm/recorded_vms.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/log_text.h"
#include "lib/replace_file.h"
#include "lib/wrapper_log.h"

namespace {

// MAX_RECORDED_VMS entries of a few hundred bytes each fit many times.
constexpr unsigned kMaxRecordBytes = 1 << 20;

using json = nlohmann::ordered_json;

// An absent optional key succeeds and leaves out as it was; a key of the wrong type fails even
// when optional.
bool text_field(const json& j, const char* key, std::string& out, bool required) {
  auto it = j.find(key);
  if (it == j.end()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool pid_field(const json& j, const char* key, int& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_number_integer()) return false;
  const long long v = it->get<long long>();
  // An unsigned number too large for long long turns negative in the conversion, so it is refused
  // here too: 18446744073709551615 arrives as -1.
  if (v < 0 || v > 0x3fffffff) return false;
  out = static_cast<int>(v);
  return true;
}

bool time_field(const json& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

// May leave vm half filled when it returns false, so the caller must drop it. Unknown keys are
// ignored, and are therefore lost at the next write.
bool entry_from_json(const json& j, RECORDED_VM& vm) {
  if (!j.is_object()) return false;
  if (!text_field(j, "controller", vm.controller, true) || !text_field(j, "id", vm.id, true) ||
      !text_field(j, "name", vm.name, true) || !text_field(j, "slot", vm.slot, true) ||
      !text_field(j, "qmp_argument", vm.qmp_argument, false) || !pid_field(j, "pid", vm.pid) ||
      !pid_field(j, "sweeper_pid", vm.sweeper_pid) ||
      !time_field(j, "start_epoch", vm.start_epoch) ||
      !time_field(j, "sweeper_start_epoch", vm.sweeper_start_epoch)) {
    return false;
  }
  // Only absolute slots: a relative one would be taken from whatever
  // directory the reading guestkeeper runs in.
  if (vm.id.empty() || vm.name.empty() || vm.slot.empty() || vm.slot[0] != '/') return false;
  auto media = j.find("media");
  if (media == j.end()) return true;
  if (!media->is_array()) return false;
  for (const json& m : *media) {
    if (!m.is_array() || m.size() != 2 || !m[0].is_string() || !m[1].is_string()) return false;
    vm.media.emplace_back(m[0].get<std::string>(), m[1].get<std::string>());
  }
  return true;
}

// Zero and empty optional fields are left out, which entry_from_json reads back as the defaults.
// The sweeper's start time goes with its pid, so setting sweeper_pid to 0 gives up the whole
// claim.
json entry_to_json(const RECORDED_VM& vm) {
  json j = {{"controller", vm.controller}, {"id", vm.id}, {"name", vm.name}, {"slot", vm.slot}};
  if (!vm.media.empty()) {
    json media = json::array();
    for (const auto& m : vm.media) media.push_back({m.first, m.second});
    j["media"] = media;
  }
  if (vm.pid) j["pid"] = vm.pid;
  if (vm.start_epoch) j["start_epoch"] = vm.start_epoch;
  if (!vm.qmp_argument.empty()) j["qmp_argument"] = vm.qmp_argument;
  if (vm.sweeper_pid) {
    j["sweeper_pid"] = vm.sweeper_pid;
    j["sweeper_start_epoch"] = vm.sweeper_start_epoch;
  }
  return j;
}

// False when the text is not a record (then entries is left empty).
bool parse_record(const std::string& text, std::vector<RECORDED_VM>& entries) {
  entries.clear();
  // With exceptions turned off, malformed text yields a discarded value, which the is_object test
  // below refuses.
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  auto vms = j.find("vms");
  if (vms == j.end() || !vms->is_array() || vms->size() > MAX_RECORDED_VMS) return false;
  for (const json& e : *vms) {
    RECORDED_VM vm;
    // One bad entry rejects the whole record, so no caller works on a partial list.
    if (!entry_from_json(e, vm)) {
      entries.clear();
      return false;
    }
    entries.push_back(vm);
  }
  return true;
}

// A missing file is an empty record and not worth a warning. A damaged one also reads as empty,
// and the next edit that writes replaces it.
void read_record(const std::string& path, std::vector<RECORDED_VM>& entries) {
  entries.clear();
  if (!entry_exists(path.c_str())) return;
  std::string text;
  // Asks for one byte beyond the limit so that an oversized file shows: 1048576 bytes pass,
  // 1048577 do not.
  if (!is_regular_file(path.c_str()) ||
      read_file_text(path.c_str(), text, kMaxRecordBytes + 1, false) != 0 ||
      text.size() > kMaxRecordBytes || !parse_record(text, entries)) {
    wrapper_log("WARNING: The record of guestkeeper's VMs (%s) is damaged; taking it as empty.",
                log_safe(path).c_str());
  }
}

// The exclusive lock of the record, held while the object lives.
class RECORD_LOCK {
 public:
  // Waits without a time limit for another holder. Failure is only logged, so held() must be asked
  // before the record is touched.
  explicit RECORD_LOCK(const std::string& home) : path_(home + "/guestkeeper_vms.lock") {
    // A host that never ran VirtualBox has no home yet (a QEMU job).
    if (mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) {
      wrapper_log("ERROR: Cannot lock the record of guestkeeper's VMs: %s",
                  sys_error_text("mkdir", home).c_str());
      return;
    }
    do {
      // Close-on-exec matters because a flock belongs to the open file description: a program
      // started meanwhile would otherwise inherit it and keep the record locked.
      fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
      wrapper_log("ERROR: Cannot lock the record of guestkeeper's VMs: %s",
                  sys_error_text("open", path_).c_str());
      return;
    }
    int rc;
    do {
      rc = flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      wrapper_log("ERROR: Cannot lock the record of guestkeeper's VMs: %s",
                  sys_error_text("flock", path_).c_str());
      close(fd_);
      fd_ = -1;
    }
  }
  // Closing releases the lock. The file stays, since unlinking it could let two processes each
  // lock a different file of that name.
  ~RECORD_LOCK() {
    if (fd_ >= 0) close(fd_);
  }
  RECORD_LOCK(const RECORD_LOCK&) = delete;
  RECORD_LOCK& operator=(const RECORD_LOCK&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

std::string recorded_vms_path(const std::string& home) { return home + "/guestkeeper_vms.json"; }

// The callback runs under the lock and must not call any function here that edits the record: a
// second flock through a new descriptor would wait for the first for ever. Returning false
// discards its changes and gives 0, which also serves for just reading. Anything it copied out
// counts only if the result is 0.
int edit_recorded_vms(const std::string& home,
                      const std::function<bool(std::vector<RECORDED_VM>&)>& edit) {
  RECORD_LOCK lock(home);
  if (!lock.held()) return E_FCNTL;
  const std::string path = recorded_vms_path(home);
  std::vector<RECORDED_VM> entries;
  read_record(path, entries);
  if (!edit(entries)) return 0;
  if (entries.size() > MAX_RECORDED_VMS) {
    wrapper_log(
        "ERROR: The record of guestkeeper's VMs (%s) would hold more than %zu VMs; left "
        "as it was.",
        log_safe(path).c_str(), MAX_RECORDED_VMS);
    return E_BUFFER_OVERFLOW;
  }
  json vms = json::array();
  for (const RECORDED_VM& vm : entries) vms.push_back(entry_to_json(vm));
  // dump throws on text that is not UTF-8, so a callback that sets strings itself must keep to it.
  const int rc = replace_file_contents(path, json{{"vms", vms}}.dump(1) + "\n");
  if (rc) {
    wrapper_log("ERROR: Cannot write the record of guestkeeper's VMs (%s): %d",
                log_safe(path).c_str(), rc);
  }
  return rc;
}

int record_vm(const std::string& home, const RECORDED_VM& vm) {
  // JSON holds only UTF-8, and an entry whose slot were written otherwise
  // would name a slot that does not exist: its VM would look orphaned.
  bool text = is_valid_utf8(vm.id) && is_valid_utf8(vm.name) && is_valid_utf8(vm.slot) &&
              is_valid_utf8(vm.qmp_argument);
  for (const auto& m : vm.media) text = text && is_valid_utf8(m.first) && is_valid_utf8(m.second);
  if (!text) {
    wrapper_log(
        "WARNING: The VM %s of %s is not in the record of guestkeeper's VMs: its names are not "
        "UTF-8.",
        log_safe(vm.name).c_str(), log_safe(vm.slot).c_str());
    return E_INVALID_PARAMETER;
  }
  return edit_recorded_vms(home, [&vm](std::vector<RECORDED_VM>& entries) {
    for (RECORDED_VM& e : entries) {
      // Controller and id together are the key. A match is replaced whole, including any sweeper's
      // claim, so recording a VM twice leaves one entry.
      if (e.controller == vm.controller && e.id == vm.id) {
        e = vm;
        return true;
      }
    }
    entries.push_back(vm);
    return true;
  });
}

int forget_vms(const std::string& home, const std::function<bool(const RECORDED_VM&)>& match) {
  return edit_recorded_vms(home, [&match](std::vector<RECORDED_VM>& entries) {
    const size_t before = entries.size();
    std::vector<RECORDED_VM> kept;
    for (RECORDED_VM& e : entries) {
      if (!match(e)) kept.push_back(std::move(e));
    }
    entries.swap(kept);
    // An unchanged count means nothing matched, and the file is not rewritten.
    return entries.size() != before;
  });
}
