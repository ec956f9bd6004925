// Feeds arbitrary bytes to the job log reader, whole and split in two at a
// point the input chooses: the verdict must be the same either way, and the
// closing line it reads back must be one the table can write.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "explain/explain_report.h"
#include "explain/log_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  LOG_READER whole;
  whole.feed(bytes, size);
  const LOG_VERDICT a = whole.verdict();
  const size_t cut = size ? data[0] % (size + 1) : 0;
  LOG_READER split;
  split.feed(bytes, cut);
  split.feed(bytes + cut, size - cut);
  const LOG_VERDICT b = split.verdict();
  if (verdict_text(a) != verdict_text(b) || verdict_json(a) != verdict_json(b)) abort();
  if (a.last_lines.size() > LOG_READER::LAST_LINES) abort();
  return 0;
}
