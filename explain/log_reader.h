// Reads one job log as it streams past, line by line, keeping only what
// the verdict needs: memory stays the same whatever the log's size.
//
// A log holds the lines of every start of the job (the client restarts it
// in the same slot after a temporary exit or a kill). Each start begins
// with guestkeeper's banner; its ending is its closing line, or, in logs
// of releases that wrote none, the lines its ending's path writes. Only
// lines carrying the start's own process id count: the hypervisor's logs
// copied into the file (and the guest's text inside them) cannot place a
// log, and the ending is read from the last start alone.
#ifndef EXPLAIN_LOG_READER_H_
#define EXPLAIN_LOG_READER_H_

#include <stddef.h>

#include <array>
#include <string>
#include <string_view>

#include "explain/ending_lines.h"
#include "explain/log_verdict.h"

class LOG_READER {
 public:
  // Lines kept for a log that cannot be placed.
  static constexpr size_t LAST_LINES = 8;

  // Any split of the bytes into pieces gives the same verdict.
  void feed(const char* data, size_t size);
  // The verdict once every byte was fed; the reader is spent afterwards.
  LOG_VERDICT verdict();

 private:
  struct START {
    int pid = -1;
    bool has_banner = false;
    bool has_closing = false;
    JOB_END closing;
    bool has_line_ending = false;
    LINE_ENDING line_ending;
    bool has_finish_call = false;  // the runtime's "called tavix_finish(N)"
    int finish_status = 0;
    bool has_vm_exit_code = false;
    int vm_exit_code = 0;
    bool in_main_loop = false;
    bool in_note = false;  // raw lines after an empty prefixed line
  };

  void take_line(std::string_view line);
  void take_own_line(std::string_view message, bool runtime_line);
  void take_raw_line(std::string_view line);
  // An ending's own line: kept as the start's ending so far.
  bool take_ending_line(std::string_view text, bool note_line);
  void remember(std::string_view line);
  void begin_start(int pid, bool banner);
  bool place(LOG_VERDICT& v) const;

  std::string partial_;
  bool partial_too_long_ = false;
  START start_;
  int starts_ = 0;
  std::string release_;
  std::string hypervisor_version_;
  // The last lines as read, a ring: next_line_ is the oldest once full.
  std::array<std::string, LAST_LINES> last_lines_;
  size_t next_line_ = 0;
  size_t kept_lines_ = 0;
};

// Reads the file (or standard input for "-") once, in pieces; the verdict
// names `path` as its file. A file that cannot be read gives a verdict
// with read_error set.
LOG_VERDICT read_log(const std::string& path);

#endif  // EXPLAIN_LOG_READER_H_
