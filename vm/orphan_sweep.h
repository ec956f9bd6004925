// Stopping the process of an orphaned QEMU VM (the sweep itself is
// VBOX_BASE::sweep_orphaned_vms, in orphan_sweep.cc).
#ifndef VM_ORPHAN_SWEEP_H_
#define VM_ORPHAN_SWEEP_H_

#include <string>

#include "vm/recorded_vms.h"

// True when the process vm.pid is the recorded QEMU: this user's, started
// at the recorded time, and one of its arguments holds vm.qmp_argument.
// The id came from a record, and ids are reused: nothing else may be
// signalled.
bool is_recorded_qemu_process(const RECORDED_VM& vm);

// Ends the recorded QEMU process (SIGTERM, then SIGKILL when it does not
// end in time), checking its identity before each signal. True when no
// such process runs any longer (also when it had ended, or never ran);
// done says what was found or done, for the log line.
bool stop_orphaned_qemu(const RECORDED_VM& vm, std::string& done);

#endif  // VM_ORPHAN_SWEEP_H_
