// Feeds arbitrary bytes to the checkpoint reader.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "job/vbox_checkpoint.h"

namespace {

// The input goes into a file of a private directory; the fuzzer's own
// current directory (where it drops its findings) stays as it is. Plain
// arrays, so that nothing is destroyed before the exit handler runs.
char scratch_dir[64];
char input_file[128];

void remove_scratch() {
  remove(input_file);
  remove(scratch_dir);
}

const char* input_path() {
  if (!input_file[0]) {
    snprintf(scratch_dir, sizeof(scratch_dir), "/tmp/gk-checkpoint-fuzz-XXXXXX");
    if (!mkdtemp(scratch_dir)) abort();
    snprintf(input_file, sizeof(input_file), "%s/vbox_checkpoint.xml", scratch_dir);
    atexit(remove_scratch);
  }
  return input_file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fopen(input_path(), "wb");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  VBOX_CHECKPOINT cp;
  cp.parse(input_path());
  return 0;
}
