// Feeds arbitrary bytes to the job file reader.
#include <stdint.h>

#include "job/fuzz_input_file.h"
#include "job/vbox_job.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VBOX_JOB job;
  job.parse(fuzz_input::write_input_file("vbox_job.xml", data, size));
  return 0;
}
