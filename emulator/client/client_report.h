// What one run of the client stand-in saw, kept for the summary and written
// as the JSON report file that tests and scripts read (fields in README.md).
#ifndef EMULATOR_CLIENT_CLIENT_REPORT_H_
#define EMULATOR_CLIENT_CLIENT_REPORT_H_

#include <string>
#include <vector>

#include "emulator/client/client_channel.h"

struct TEMPORARY_EXIT_RECORD {
  double delay = 0;
  std::string reason;
  bool notice = false;
};

struct UPLOAD_RECORD {
  std::string name;   // logical file name
  int status = 0;     // written into tavix_ufs_<name>
  std::string path;   // copy in the outbox; empty when the copy failed
  std::string error;  // what the client failed to do with it, if anything
};

struct CLIENT_EVENT {
  double at = 0;  // client seconds since the first start
  std::string text;
};

struct CLIENT_REPORT {
  // finished, crashed, quit, aborted, timeout, restart_limit, interrupted
  // or error (the run could not start; see error).
  std::string final_status;
  std::string error;
  // What the job sent or the run produced that the client could not keep
  // (a trickle or upload not stored, the report not written). A run with
  // any such loss does not count as a success.
  std::vector<std::string> lost;
  int finish_status = 0;  // from tavix_finish_called
  std::string finish_message;
  bool finish_notice = false;
  int last_exit_status = 0;  // exit code, or -signal
  int starts = 0;
  int restarts = 0;
  int crashes = 0;
  int kills = 0;
  std::vector<TEMPORARY_EXIT_RECORD> temporary_exits;
  std::vector<std::string> trickles;  // paths in the outbox
  std::vector<UPLOAD_RECORD> uploads;
  std::string web_graphics_url;
  std::string remote_desktop_addr;
  int status_reports = 0;
  STATUS_REPORT last_report;
  // Each status report whose CPU times went back (report_times.h).
  std::vector<std::string> times_back;
  int heartbeats = 0;
  std::vector<std::string> control_sent;  // in order
  double elapsed = 0;
  std::string slot_dir;
  std::vector<CLIENT_EVENT> events;
};

// The report as one JSON object (UTF-8 passed through, control characters
// escaped).
std::string report_json(const CLIENT_REPORT& r);

// Writes the JSON to path.tmp and renames it over path, so a reader never
// sees half a report. 0, E_FOPEN, E_FWRITE or E_RENAME.
int write_report_file(const std::string& path, const CLIENT_REPORT& r);

// The human summary printed at the end of a run.
std::string report_summary(const CLIENT_REPORT& r);

#endif  // EMULATOR_CLIENT_CLIENT_REPORT_H_
