#include <stdarg.h>
#include <string.h>

#include "formats/xml_parser.h"

int IO_STREAM::get_byte() {
  if (!file || ended) return EOF;
  int c = getc(file);
  // The client's files are text: a NUL byte ends the input as end of file
  // does, for good.
  if (c == 0 || c == EOF) {
    ended = true;
    return EOF;
  }
  if (c == '\n') ++line;
  return c;
}

void IO_STREAM::unget_byte(int c) {
  if (!file || c == EOF) return;
  if (ungetc(c, file) != EOF && c == '\n') --line;
}

bool IO_STREAM::read_line(char* buf, size_t size) {
  if (!buf || size == 0) return false;
  buf[0] = 0;
  if (!file) return false;
  // fgets takes an int count; a longer buffer is simply used in part.
  int n = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
  if (!fgets(buf, n, file)) {
    buf[0] = 0;
    return false;
  }
  size_t len = strlen(buf);
  if (len && buf[len - 1] == '\n') ++line;
  return true;
}

int IO_STREAM::print(const char* format, ...) {
  if (!file || !format) return -1;
  va_list args;
  va_start(args, format);
  int n = vfprintf(file, format, args);
  va_end(args);
  return n;
}
