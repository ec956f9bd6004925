// What `guestkeeper --explain` prints: one entry per log, then a summary
// of the endings by count with what to do about each; as text for people
// or as JSON lines for dashboards.
#ifndef EXPLAIN_EXPLAIN_REPORT_H_
#define EXPLAIN_EXPLAIN_REPORT_H_

#include <string>
#include <vector>

#include "explain/log_verdict.h"

// The summary's names for logs without an ending of the table.
constexpr const char* UNKNOWN_ENDING = "unknown";
constexpr const char* UNREADABLE_ENDING = "unreadable";

struct SUMMARY_ROW {
  std::string ending;  // an id of the table, UNKNOWN_ENDING or UNREADABLE_ENDING
  int count = 0;
  double share = 0;       // of all logs, 0 to 1
  std::string advice;     // for the project team
  std::string volunteer;  // what to tell the volunteer; empty: nothing
};

class EXPLAIN_SUMMARY {
 public:
  void add(const LOG_VERDICT& v);
  int logs() const { return logs_; }
  // Most frequent first; equal counts by ending.
  std::vector<SUMMARY_ROW> rows() const;

 private:
  int logs_ = 0;
  int counts_[JOB_ENDING_COUNT] = {};
  int unknown_ = 0;
  int unreadable_ = 0;
};

// The id of a verdict's ending, UNKNOWN_ENDING or UNREADABLE_ENDING.
std::string ending_name(const LOG_VERDICT& v);
// "VBOX_E_INVALID_OBJECT_STATE (0x80BB0007)", "E_XML_SYNTAX (-112)", or
// the number alone for a code without a name.
std::string code_text(int code);

// Each returns the lines to print, with their line ends.
std::string verdict_text(const LOG_VERDICT& v);
std::string summary_text(const EXPLAIN_SUMMARY& s);
std::string verdict_json(const LOG_VERDICT& v);
std::string summary_json(const EXPLAIN_SUMMARY& s);

#endif  // EXPLAIN_EXPLAIN_REPORT_H_
