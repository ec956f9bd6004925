/*
 * Scans the arguments once into a COMMAND_LINE that starts from its defaults; when an option is
 * repeated, the last value stays.
 */
#include "driver/command_line.h"

#include <stdlib.h>
#include <string.h>

COMMAND_LINE parse_command_line(int argc, const char* const* argv) {
  COMMAND_LINE cl;
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (!strcmp(arg, "--register_only")) {
      cl.register_only = true;
      continue;
    }
    const bool has_value = i + 1 < argc;
    if (!strcmp(arg, "--trickle")) {
      // Advancing i keeps the value from being scanned as an option; atof turns text without a
      // number into 0, the default.
      if (has_value) cl.trickle_interval = atof(argv[++i]);
    } else if (!strcmp(arg, "--nthreads")) {
      if (has_value) cl.nthreads = atof(argv[++i]);
    } else if (!strcmp(arg, "--memory_size_mb")) {
      if (has_value) cl.memory_size_mb = atof(argv[++i]);
    } else if (!strcmp(arg, "--vmimage")) {
      if (has_value) cl.vmimage = atoi(argv[++i]);
    }
  }
  return cl;
}
