// Feeds arbitrary text as the host information: the version banner, the
// host listing, the system properties and the extension packs.
#include "vm/host_probes.h"
#include "vm/vm_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vm_fuzz::enter_scratch_directory();
  vm_fuzz::FUZZ_VM f(vm_fuzz::input_text(data, size));
  std::string version, banner, reason, iso;
  detect_version(f.runner, version, banner);
  f.vm.hypervisor_version = version;
  f.vm.version_newer_than(5, 0, 0);
  f.vm.check_host_ready(reason);
  f.vm.has_extension_pack();
  f.vm.find_guest_additions(iso);
  return 0;
}
