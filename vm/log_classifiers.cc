// The classifiers of the VM log's tail: each says whether one of its known
// error markers (plain, case-sensitive substrings) is in vm_log_tail, as
// the last poll read it. The guest writes lines of its own into that log;
// the host failures are read from the hypervisor's lines only, and the
// guest's own verdict from the guest's lines only, so that text a guest
// logs can never pass for a host failure, nor a host line for the guest.
#include <initializer_list>

#include "vm/vbox_base.h"

namespace {

// Where a line holds text the guest chose: its log lines, and the
// additions' reports, which quote what the guest says of itself.
const char* const kGuestWritten[] = {"Guest Log:", "VMMDev: Guest Additions"};

// The guest-written part of a line (from its marker to the end), or npos
// when the hypervisor wrote the whole line.
size_t guest_text_start(const std::string& line) {
  size_t first = std::string::npos;
  for (const char* marker : kGuestWritten) {
    size_t at = line.find(marker);
    if (at < first) first = at;
  }
  return first;
}

// The lines of vm_log_tail split by who wrote them: host lines whole, and
// the guest-written parts of the other lines.
void split_by_writer(const std::string& tail, std::string& host, std::string& guest) {
  size_t start = 0;
  while (start < tail.size()) {
    size_t end = tail.find('\n', start);
    if (end == std::string::npos) end = tail.size();
    std::string line = tail.substr(start, end - start);
    size_t guest_at = guest_text_start(line);
    if (guest_at == std::string::npos) {
      host += line + "\n";
    } else {
      guest += line.substr(guest_at) + "\n";
    }
    start = end + 1;
  }
}

bool holds_any(const std::string& text, std::initializer_list<const char*> markers) {
  for (const char* m : markers) {
    if (text.find(m) != std::string::npos) return true;
  }
  return false;
}

bool host_lines_hold(const std::string& tail, std::initializer_list<const char*> markers) {
  std::string host, guest;
  split_by_writer(tail, host, guest);
  return holds_any(host, markers);
}

}  // namespace

bool VBOX_BASE::is_hwaccel_disabled() {
  return host_lines_hold(
      vm_log_tail,
      {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED", "VERR_VMX_MSR_VMXON_DISABLED",
       "VERR_VMX_MSR_SMX_VMXON_DISABLED", "VERR_VMX_MSR_VMX_DISABLED",
       "VERR_VMX_MSR_ALL_VMX_DISABLED", "VERR_VMX_MSR_LOCKING_FAILED"});
}

bool VBOX_BASE::is_hwaccel_in_use() {
  return host_lines_hold(vm_log_tail, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_BASE::is_hwaccel_unsupported() {
  return host_lines_hold(vm_log_tail, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_BASE::is_powerup_failed() {
  return host_lines_hold(vm_log_tail,
                         {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))"});
}

bool VBOX_BASE::is_out_of_memory() {
  // VERR_NO_LOW_MEMORY is what real hosts print when the VM's memory below
  // 4 GB cannot be had.
  return host_lines_hold(vm_log_tail,
                         {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY", "VERR_NO_LOW_MEMORY"});
}

bool VBOX_BASE::is_guest_out_of_memory() {
  std::string host, guest;
  split_by_writer(vm_log_tail, host, guest);
  return holds_any(guest, {"EXIT_OUT_OF_MEMORY"});
}
