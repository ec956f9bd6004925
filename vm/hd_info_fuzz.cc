// Feeds arbitrary text as the disk information (showhdinfo): whether the
// job's disk is registered, and which earlier VM still holds it.
#include "vm/vm_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vm_fuzz::enter_scratch_directory();
  vm_fuzz::FUZZ_VM f(vm_fuzz::input_text(data, size), "showhdinfo");
  f.vm.check_hdd_registration();
  f.vm.remove_stale_vm();
  return 0;
}
