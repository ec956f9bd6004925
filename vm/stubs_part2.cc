// Placeholders so the library links while the controller's life cycle is
// written; each definition leaves this file as it is built.
#include "lib/error_codes.h"
#include "vm/vbox_base.h"

// A new controller counts as offline and not started, has no process (pid 0) and runs headless.
// runner holds only an address: callers may point it at another VBM_RUNNER, such as a
// RECORDING_RUNNER, before they issue commands, and that object must outlive its use here.
VBOX_BASE::VBOX_BASE()
    : last_guest_log_time{0, 0, 0, 0},
      peak_cpu_time(0),
      is_paused(false),
      network_disabled(false),
      is_online(false),
      is_saving(false),
      is_restoring(false),
      is_crashed(false),
      is_started(false),
      register_only_mode(false),
      remote_desktop_port(0),
      run_headless(true),
      vm_process_pid(0),
      runner(&default_vbm_runner()) {}
// Destroys the members only; cleanup() is not called from here.
VBOX_BASE::~VBOX_BASE() = default;
// Returns an error code, so a caller that checks it does not take the job as run.
int VBOX_BASE::run(bool) { return E_EXEC; }
void VBOX_BASE::cleanup() {}
void VBOX_BASE::status_report_hook() {}
bool VBOX_BASE::has_machine_config() { return false; }
int VBOX_BASE::read_floppy(std::string&) { return 1; }
int VBOX_BASE::write_floppy(const std::string&) { return 1; }
int VBOX_BASE::platform_launch() { return E_EXEC; }
int VBOX_BASE::launch_vm_process() { return E_EXEC; }

namespace vboxmanage {
VBOX_VM::VBOX_VM() = default;
VBOX_VM::~VBOX_VM() = default;
int VBOX_VM::create_vm() { return E_EXEC; }
int VBOX_VM::register_vm() { return E_EXEC; }
// Returns 0, unlike create_vm and register_vm above, so a caller that stops on nonzero codes
// carries on past it.
int VBOX_VM::deregister_vm(bool) { return 0; }
int VBOX_VM::remove_stale_vm() { return E_EXEC; }
int VBOX_VM::poll(bool) { return E_EXEC; }
int VBOX_VM::start() { return E_EXEC; }
int VBOX_VM::stop() { return E_EXEC; }
int VBOX_VM::poweroff() { return E_EXEC; }
int VBOX_VM::pause() { return E_EXEC; }
int VBOX_VM::resume() { return E_EXEC; }
int VBOX_VM::create_snapshot(double) { return E_EXEC; }
int VBOX_VM::delete_stale_snapshots(bool) { return E_EXEC; }
int VBOX_VM::restore_snapshot() { return E_EXEC; }
int VBOX_VM::check_registration() { return E_EXEC; }
bool VBOX_VM::check_hdd_registration() { return false; }
int VBOX_VM::network_bytes_sent(double&) { return E_EXEC; }
int VBOX_VM::network_bytes_received(double&) { return E_EXEC; }
int VBOX_VM::vm_process_id() { return E_NOT_FOUND; }
// Sets s on every call, so the caller never reads an uninitialized exit code.
int VBOX_VM::vm_exit_code(int& s) {
  s = 0;
  return 0;
}
double VBOX_VM::vm_cpu_time() { return 0; }
int VBOX_VM::set_network_access(bool) { return E_EXEC; }
int VBOX_VM::set_cpu_usage(int) { return E_EXEC; }
int VBOX_VM::set_network_usage(int) { return E_EXEC; }
// Both priority calls return 0 and change nothing.
int VBOX_VM::lower_vm_priority() { return 0; }
int VBOX_VM::reset_vm_priority() { return 0; }
}  // namespace vboxmanage
