// Feeds arbitrary bytes to the init data reader (through an in-memory
// stream), then copies the record and writes it out again.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "formats/app_init_data.h"
#include "formats/init_data_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // fmemopen refuses an empty buffer
  std::vector<char> buf(data, data + size);
  FILE* f = fmemopen(buf.data(), buf.size(), "r");
  if (!f) return 0;
  APP_INIT_DATA aid;
  aid.checkpoint_period = 300;
  parse_init_data_file(f, aid);
  fclose(f);

  APP_INIT_DATA copy(aid);
  copy = aid;

  char* out = nullptr;
  size_t out_size = 0;
  FILE* w = open_memstream(&out, &out_size);
  if (!w) return 0;
  write_init_data_file(w, copy);
  fclose(w);
  free(out);
  return 0;
}
