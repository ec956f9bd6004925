#include <stdlib.h>

#include "lib/error_codes.h"
#include "lib/filesys.h"

int read_whole_file(const char* path, char*& out, unsigned max_len, bool tail) {
  double bytes;
  int rc = file_bytes(path, bytes);
  if (rc) return rc;
  FILE* f = fopen(path, "rbe");
  if (!f) return E_FOPEN;
  size_t size = static_cast<size_t>(bytes);
  if (max_len && size > max_len) {
    if (tail && fseeko(f, static_cast<off_t>(size - max_len), SEEK_SET) != 0) {
      fclose(f);
      return E_FOPEN;
    }
    size = max_len;
  }
  char* buf = static_cast<char*>(malloc(size + 1));
  if (!buf) {
    fclose(f);
    return E_MALLOC;
  }
  // The file may have shrunk since it was measured: end the text after the
  // bytes that were actually read.
  size_t n = fread(buf, 1, size, f);
  buf[n] = '\0';
  fclose(f);
  out = buf;
  return 0;
}

int read_file_text(const char* path, std::string& out, unsigned max_len, bool tail) {
  out.clear();
  char* buf = nullptr;
  int rc = read_whole_file(path, buf, max_len, tail);
  if (rc) return rc;
  out = buf;
  free(buf);
  return 0;
}
