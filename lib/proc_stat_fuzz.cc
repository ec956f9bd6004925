// /proc stat lines carry command names that any process can choose
// (prctl, argv[0] through a link), so the parser must survive any bytes.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "lib/proc_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  PROCESS_RECORD rec;
  parse_stat_line(line.c_str(), rec);
  return 0;
}
