// The classifiers of the VM log's tail: each says whether one of its known
// error markers (plain, case-sensitive substrings) is in vm_log_tail, as
// the last poll read it.
#include <initializer_list>

#include "vm/vbox_base.h"

namespace {

bool holds_any(const std::string& text, std::initializer_list<const char*> markers) {
  for (const char* m : markers) {
    if (text.find(m) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool VBOX_BASE::is_hwaccel_disabled() {
  return holds_any(vm_log_tail, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                                 "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED",
                                 "VERR_VMX_MSR_VMX_DISABLED", "VERR_VMX_MSR_ALL_VMX_DISABLED",
                                 "VERR_VMX_MSR_LOCKING_FAILED"});
}

bool VBOX_BASE::is_hwaccel_in_use() {
  return holds_any(vm_log_tail, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_BASE::is_hwaccel_unsupported() {
  return holds_any(vm_log_tail, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_BASE::is_powerup_failed() {
  return holds_any(vm_log_tail, {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))"});
}

bool VBOX_BASE::is_out_of_memory() {
  // VERR_NO_LOW_MEMORY is what real hosts print when the VM's memory below
  // 4 GB cannot be had.
  return holds_any(vm_log_tail, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY", "VERR_NO_LOW_MEMORY"});
}

bool VBOX_BASE::is_guest_out_of_memory() { return holds_any(vm_log_tail, {"EXIT_OUT_OF_MEMORY"}); }
