// VBoxManage's answers and the VM's log are outside text: a broken or
// foreign tool may print anything. Every reader of the controller is fed
// the same bytes, as the answer to every command and as the VM log. The
// controller logs to standard error: run with 2>file and read the end.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vm/command_runner.h"
#include "vm/host_probes.h"
#include "vm/recording_runner.h"
#include "vm/vbox_base.h"

namespace {

const char kVm[] = "tavix_fuzz";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The slot: a directory of its own, with the VM's log folder.
  char dir[] = "/tmp/gk_vm_fuzz_XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) abort();
  mkdir(kVm, 0700);
  mkdir((std::string(kVm) + "/Logs").c_str(), 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vbm_output_code(text);

  if (FILE* log = fopen("tavix_fuzz/Logs/VBox.log", "wb")) {
    fwrite(text.data(), 1, text.size(), log);
    fclose(log);
  }
  RECORDING_RUNNER runner;
  runner.log_failures = false;
  runner.set_default(text);
  vboxmanage::VBOX_VM vm;
  vm.runner = &runner;
  vm.master_name = vm.machine_name = kVm;
  vm.hypervisor_version = "7.1.4";
  vm.disk_image_file = "vm_image.vdi";
  vm.enable_floppyio = vm.enable_isocontextualization = true;

  std::string out, version, banner;
  double bytes = 0;
  detect_version(runner, version, banner);
  vm.check_host_ready(out);
  vm.has_extension_pack();
  vm.find_guest_additions(out);
  vm.find_default_interface(out);
  vm.check_registration();
  vm.check_hdd_registration();
  vm.poll(true);
  vm.delete_stale_snapshots(false);
  vm.delete_stale_snapshots(true);
  vm.network_bytes_received(bytes);
  vm.vm_process_id();
  vm.vm_process_pid = 0;  // never a real process of the host
  vm.report_guest_log();
  vm.is_hwaccel_disabled();
  vm.remove_stale_vm();
  return 0;
}
