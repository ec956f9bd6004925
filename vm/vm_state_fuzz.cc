// Feeds arbitrary text as the answer to the state query (showvminfo
// --machinereadable) and the registration checks.
#include "vm/vm_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vm_fuzz::enter_scratch_directory();
  vm_fuzz::FUZZ_VM f(vm_fuzz::input_text(data, size));
  f.vm.poll(true);
  f.vm.poll(false);
  f.vm.check_registration();
  return 0;
}
