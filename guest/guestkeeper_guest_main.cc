// guestkeeper-guest: the guest's side of a guestkeeper job (see
// guest/README.md).
#include <stdio.h>

#include <string>

#include "guest/kit_commands.h"
#include "guest/kit_options.h"

int main(int argc, char** argv) {
  KIT_OPTIONS options;
  std::string error;
  if (!parse_kit_options(argc, argv, options, error)) {
    fprintf(stderr, "guestkeeper-guest: %s (see --help)\n", error.c_str());
    return KIT_USAGE_ERROR;
  }
  if (options.help) {
    fputs(KIT_USAGE, stdout);
    return KIT_OK;
  }
  return run_kit_command(options);
}
