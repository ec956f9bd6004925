// Feeds arbitrary text as the VM's statistics (debugvm statistics): the
// network byte counters summed from the XML-like listing.
#include "vm/vm_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vm_fuzz::enter_scratch_directory();
  vm_fuzz::FUZZ_VM f(vm_fuzz::input_text(data, size));
  double sent = 0, received = 0;
  f.vm.network_bytes_sent(sent);
  f.vm.network_bytes_received(received);
  return 0;
}
