// Logical file names: a job's file in the slot directory may be a small
// soft-link file whose first line names the real file.
#include <stdio.h>

#include <string>

#include "formats/app_init_data.h"
#include "formats/xml_file_reader.h"
#include "formats/xml_parser.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/str_util.h"

namespace {

// The first line of a soft-link file. A real symbolic link is never one: it
// is used as it stands. Neither is anything but a regular file, which is
// left for the file's reader to refuse.
bool soft_link_line(const char* name, char* line, size_t size) {
  if (is_symbolic_link(name)) return false;
  std::string reason;
  bool missing = false;
  FILE* f = open_regular_file(name, reason, missing);
  if (!f) return false;
  IO_STREAM stream;
  stream.attach(f);
  bool got = stream.read_line(line, size);
  fclose(f);
  return got;
}

}  // namespace

int resolve_logical_name(const char* name, char* path, int size) {
  if (!name) return E_NULL_POINTER;
  if (size <= 0) return 0;
  bounded_copy(path, name, static_cast<size_t>(size));
  char line[512];
  if (soft_link_line(name, line, sizeof(line))) {
    line_text(line, "<soft_link>", path, static_cast<size_t>(size));
  }
  return 0;
}

int resolve_logical_name(const char* name, std::string& path) {
  if (!name) return E_NULL_POINTER;
  path = name;
  char line[512];
  if (soft_link_line(name, line, sizeof(line))) line_string(line, "<soft_link>", path);
  return 0;
}
