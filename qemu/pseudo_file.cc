/*
 * Reads in chunks until fread returns nothing, without asking for the file's size.
 */
#include "qemu/pseudo_file.h"

#include <stdio.h>

std::string read_pseudo_file(const std::string& path, size_t max_bytes) {
  std::string text;
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return text;
  char chunk[4096];
  size_t n;
  while (text.size() < max_bytes && (n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
    text.append(chunk, n);
  }
  fclose(f);
  // The last chunk may overshoot: a limit of 5000 can collect 8192 bytes first.
  if (text.size() > max_bytes) text.resize(max_bytes);
  return text;
}
