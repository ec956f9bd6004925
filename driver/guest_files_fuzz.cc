// Feeds arbitrary bytes as the guest's trigger files in shared/: the
// completion and temporary-exit files and the progress file.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "driver/guest_exchange.h"
#include "vm/vbox_base.h"

namespace {

void write_shared(const char* name, const uint8_t* data, size_t size) {
  std::string path = std::string("shared/") + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    // A private slot directory with its shared/ (left for the system's
    // temporary-file clean-up, like the fuzzer's own files).
    // In memory where there is such a file system: three files per input.
    char dir[] = "/dev/shm/gk-driver-fuzz-XXXXXX";
    char fallback[] = "/tmp/gk-driver-fuzz-XXXXXX";
    const char* made = mkdtemp(dir);
    if (!made) made = mkdtemp(fallback);
    if (!made || chdir(made) != 0 || mkdir("shared", 0755) != 0) abort();
    ready = true;
  }
  static vboxmanage::VBOX_VM vm;
  vm.enable_shared_directory = true;
  vm.completion_trigger_file = "done";
  vm.temporary_exit_trigger_file = "later";
  vm.fraction_done_filename = "progress";
  write_shared("done", data, size);
  write_shared("later", data, size);
  write_shared("progress", data, size);

  int status = 0, delay = 0;
  bool notice = false;
  std::string message;
  if (has_completion_file(vm)) read_completion_file(status, notice, message, vm);
  if (has_temporary_exit_file(vm)) {
    read_temporary_exit_file(delay, notice, message, vm);
    if (delay < 0 || delay > MAX_TEMPORARY_EXIT_DELAY) abort();
  }
  double fraction = -1;
  if (read_fraction_done_file(fraction, vm) && (fraction < 0 || fraction > 1)) abort();
  return 0;
}
