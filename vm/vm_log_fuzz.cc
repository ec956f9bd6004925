// Feeds arbitrary text as the VM's execution log (VBox.log): the guest's
// log lines the driver passes on, the VM process id, and the classifiers
// of a failed start.
#include <sys/stat.h>

#include "vm/vm_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vm_fuzz::enter_scratch_directory();
  std::string logs = std::string(vm_fuzz::kVm) + "/Logs";
  mkdir(vm_fuzz::kVm, 0755);
  mkdir(logs.c_str(), 0755);
  FILE* f = fopen((logs + "/VBox.log").c_str(), "wb");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  vm_fuzz::FUZZ_VM v("VMState=\"running\"\n");
  v.vm.poll(false);  // reads the log's tail and reports the guest's lines
  v.vm.is_hwaccel_disabled();
  v.vm.is_hwaccel_in_use();
  v.vm.is_hwaccel_unsupported();
  v.vm.is_out_of_memory();
  v.vm.is_guest_out_of_memory();
  v.vm.vm_process_id();
  return 0;
}
