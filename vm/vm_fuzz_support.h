// For the vm folder's fuzzers only: a controller whose every VBoxManage
// call is answered with the fuzz input, so the parsers of the tool's output
// see arbitrary text, and a private working directory for the parsers that
// read the hypervisor's log files. No process is started.
#ifndef VM_VM_FUZZ_SUPPORT_H_
#define VM_VM_FUZZ_SUPPORT_H_

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "vm/recording_runner.h"
#include "vm/vbox_base.h"

namespace vm_fuzz {

constexpr const char* kVm = "tavix_0123456789abcdef";

// A controller of the job's VM answered by `runner`, which answers every
// command with `output`. Recorded commands are forgotten per input.
struct FUZZ_VM {
  RECORDING_RUNNER runner;
  vboxmanage::VBOX_VM vm;

  explicit FUZZ_VM(const std::string& output, const char* match = "*") {
    runner.log_failures = false;
    runner.answer(match, output);
    vm.runner = &runner;
    vm.master_name = kVm;
    vm.machine_name = kVm;
    vm.hypervisor_version = "7.1.4";
    vm.disk_image_file = "vm_image.vdi";
    vm.floppy_image_file = "vm_floppy_0.img";
  }
};

// Moves into a private directory (made once, removed at exit), so that the
// relative log paths the controller reads land there.
inline void enter_scratch_directory() {
  static char dir[64];
  if (dir[0]) return;
  // In memory where there is such a file system: a file per input.
  snprintf(dir, sizeof(dir), "/dev/shm/gk-vm-fuzz-XXXXXX");
  if (!mkdtemp(dir)) {
    snprintf(dir, sizeof(dir), "/tmp/gk-vm-fuzz-XXXXXX");
    if (!mkdtemp(dir)) abort();
  }
  if (chdir(dir) != 0) abort();
}

inline std::string input_text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace vm_fuzz

#endif  // VM_VM_FUZZ_SUPPORT_H_
