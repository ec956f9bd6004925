// guestkeeper's command line. Arguments are scanned first to last; one that
// equals an option name exactly is an option, anything else is ignored.
// An option with a value takes the next argument; given as the last
// argument, with no value after it, the option is ignored.
#ifndef DRIVER_COMMAND_LINE_H_
#define DRIVER_COMMAND_LINE_H_

struct COMMAND_LINE {
  double trickle_interval = 0;  // --trickle SECONDS
  double nthreads = 0;          // --nthreads COUNT
  double memory_size_mb = 0;    // --memory_size_mb MEGABYTES
  int vmimage = 0;              // --vmimage N
  bool register_only = false;   // --register_only
};

COMMAND_LINE parse_command_line(int argc, const char* const* argv);

#endif  // DRIVER_COMMAND_LINE_H_
