// emu-teardown: stops the stand-in's VM processes that a test left behind.
//   emu-teardown HOME...      every VM process started from each hypervisor home
//   emu-teardown --leftovers  every VM process of the VBoxHeadless beside this
//                             program; exit status 1 when there was any
#include <stdio.h>
#include <string.h>

#include "emulator/hypervisor/emu_util.h"
#include "emulator/hypervisor/vm_process.h"

int main(int argc, char** argv) {
  if (argc < 2 || strcmp(argv[1], "--help") == 0) {
    fprintf(stderr, "usage: emu-teardown HOME... | emu-teardown --leftovers\n");
    return 2;
  }
  if (strcmp(argv[1], "--leftovers") == 0) {
    std::string exe = emu::self_dir() + "/VBoxHeadless";
    std::vector<emu::VmProcessInfo> left = emu::vm_processes_of(exe);
    for (const auto& p : left) {
      printf("emu-teardown: leftover VM process %d (home %s)\n", p.pid, p.home.c_str());
      emu::stop_home_vms(p.home);
    }
    fflush(stdout);
    return left.empty() ? 0 : 1;
  }
  for (int i = 1; i < argc; ++i) {
    for (int pid : emu::stop_home_vms(argv[i]))
      printf("emu-teardown: stopped VM process %d (home %s)\n", pid, argv[i]);
  }
  return 0;
}
