// The VM process of the stand-in hypervisor (named like the real headless
// front end). Started only by the stand-in's startvm.
#include <stdio.h>

#include "emulator/hypervisor/vm_process.h"

int main(int argc, char** argv) {
  emu::VmOptions options;
  if (!emu::parse_vm_options(argc, argv, options)) {
    fprintf(stderr, "VBoxHeadless: error: invalid arguments\n");
    return 2;
  }
  return emu::run_vm_process(options);
}
