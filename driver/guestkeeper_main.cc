// guestkeeper: runs one TAVIX job inside a VirtualBox or QEMU VM. Started
// by the client in the job's slot directory.
#include <malloc.h>

#include "driver/hypervisor_choice.h"
#include "driver/main_loop.h"
#include "driver/program_words.h"
#include "driver/startup.h"
#include "driver/termination_signals.h"
#include "runtime/tavix.h"
#include "vm/vbox_base.h"

namespace {
// The job's controller and state live until the process ends inside one of
// the runtime's exit calls; held here, not on main's stack, so they stay
// reachable (and are not reported as leaks) however the process ends.
VBOX_BASE* job_vm = nullptr;
DRIVER_STATE* job_state = nullptr;
}  // namespace

int main(int argc, char** argv) {
  int word_status = 0;
  if (run_program_word(argc, argv, word_status)) return word_status;

  tavix_setup_diagnostics(0x227);
  RUNTIME_OPTIONS options;
  options.is_main_program = 1;
  options.watch_heartbeat = 1;
  options.process_control = 1;
  tavix_start_runtime(options);
  install_termination_handlers();

  const HYPERVISOR_CHOICE choice =
      choose_hypervisor(read_hypervisor_key(), host_hypervisor_probes());
  job_vm = make_controller(choice.hypervisor).release();
  job_state = new DRIVER_STATE();
  job_state->hypervisor_choice = choice.log_line;
  VBOX_BASE& vm = *job_vm;
  DRIVER_STATE& st = *job_state;
  switch (start_job(argc, argv, vm, st)) {
    case START_TIME_UP:
      return EXIT_TIME_LIMIT_EXCEEDED;
    case START_MAIN_LOOP:
      // What start-up read and built and has freed (file contents, tool
      // output, the parsers' buffers) goes back to the system: the job may
      // run for days and never needs that much again at once.
      malloc_trim(0);
      run_main_loop(st, vm);
      break;
    case START_ENDED:
      break;
  }
  // Every end of the job went through the runtime; nothing returns here
  // unless an exit call returned, which they do not in the program.
  runtime_exit(0);
}
