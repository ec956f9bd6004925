// Follows the CPU times the job's status reports give over a run, across
// its restarts, and says where one went back: what a volunteer is promised
// is that no checkpointed work is lost and no time is counted twice.
//  - the checkpoint's CPU time never goes below one reported before;
//  - the current CPU time never goes below the last checkpoint's, and
//    within one start of the job never below the one reported before (a
//    restart may go back to its checkpoint, losing what came after it).
#ifndef EMULATOR_CLIENT_REPORT_TIMES_H_
#define EMULATOR_CLIENT_REPORT_TIMES_H_

#include <string>

#include "emulator/client/client_channel.h"

class REPORT_TIMES {
 public:
  // The job was started (again).
  void new_start() { current_ = -1; }
  // One report read; "" or what went back, at client second `at`.
  std::string check(const STATUS_REPORT& r, double at);

 private:
  double checkpoint_ = 0;  // highest checkpoint CPU time reported
  double current_ = -1;    // current CPU time of this start's last report
};

#endif  // EMULATOR_CLIENT_REPORT_TIMES_H_
