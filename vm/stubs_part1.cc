// Placeholders so the library links while the runner, the probes and the log
// readers are written; each definition leaves this file as it is built.
#include "lib/error_codes.h"
#include "vm/vbox_base.h"

void VBOX_BASE::report_hypervisor_logs(bool) {}
void VBOX_BASE::report_guest_log() {}
int VBOX_BASE::read_trace_log(std::string&, bool, unsigned) { return E_EXEC; }
bool VBOX_BASE::is_hwaccel_disabled() { return false; }
bool VBOX_BASE::is_hwaccel_in_use() { return false; }
bool VBOX_BASE::is_hwaccel_unsupported() { return false; }
bool VBOX_BASE::is_powerup_failed() { return false; }
bool VBOX_BASE::is_out_of_memory() { return false; }
bool VBOX_BASE::is_guest_out_of_memory() { return false; }

namespace vboxmanage {
int VBOX_VM::read_vboxsvc_log(std::string&, bool, unsigned) { return E_EXEC; }
int VBOX_VM::read_vm_log(std::string&, bool, unsigned) { return E_EXEC; }
int VBOX_VM::read_vm_startup_log(std::string&, bool, unsigned) { return E_EXEC; }
}  // namespace vboxmanage
