// What one job log (stderr.txt) says about how its job ended.
#ifndef EXPLAIN_LOG_VERDICT_H_
#define EXPLAIN_LOG_VERDICT_H_

#include <string>
#include <vector>

#include "lib/job_endings.h"

struct LOG_VERDICT {
  std::string file;  // as named on the command line or found ("-": standard input)

  // The ending of the log's last start; unplaced: no line of that start
  // says how it ended (the log was cut short, or is no guestkeeper log).
  bool placed = false;
  JOB_ENDING ending = END_START_FAILED;
  // Where the ending came from: the closing line, or the lines the
  // ending's path always writes (logs of releases before the closing line).
  bool from_closing_line = false;

  // Each known only where the log says it.
  bool has_status = false;  // finish status, or the exit status without finish
  int status = 0;
  bool has_delay = false;  // temporary exit
  int delay = 0;
  bool has_reason = false;  // temporary exit, as logged (log-safe)
  std::string reason;
  bool has_code = false;  // the hypervisor or program code that decided it
  int code = 0;

  int starts = 0;                  // start-up banners in the log
  std::string release;             // "0.1.0, source revision ..."; empty: not logged
  std::string hypervisor_version;  // "7.1.4"; empty: not logged

  // Unplaced logs: the last lines, log-safe, oldest first.
  std::vector<std::string> last_lines;
  // The file could not be read: why (then nothing else is set).
  std::string read_error;
};

#endif  // EXPLAIN_LOG_VERDICT_H_
