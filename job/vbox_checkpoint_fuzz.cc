// Feeds arbitrary bytes to the checkpoint reader.
#include <stdint.h>

#include "job/fuzz_input_file.h"
#include "job/vbox_checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VBOX_CHECKPOINT cp;
  cp.parse(fuzz_input::write_input_file("vbox_checkpoint.xml", data, size));
  return 0;
}
