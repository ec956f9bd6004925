/*
 * Feeds short series of reports to a new REPORT_TIMES for each case and checks the answer to the
 * last one. Earlier reports must draw no complaint, so a row that has a fault carries it in its
 * final report.
 */
#include "emulator/client/report_times.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct REPORT {
  // In the rows the current time stands before the checkpoint: {true, 8, 5} is a new start at 8
  // with its checkpoint at 5.
  bool new_start;  // the job was started again before this report
  double current, checkpoint;
};

TEST(ReportTimes, TimesThatGoBackAreFound) {
  const struct {
    const char* name;
    std::vector<REPORT> reports;
    const char* back;  // part of what the last report says; "" for nothing
  } cases[] = {
      {"growing", {{true, 1, 0}, {false, 5, 0}, {false, 6, 5}, {false, 9, 5}}, ""},
      {"restart back to the checkpoint",
       {{true, 8, 5}, {false, 9, 5}, {true, 5, 5}, {false, 6, 5}},
       ""},
      {"differences of the format", {{true, 100.00002, 100}, {false, 100.00001, 99.99995}}, ""},
      {"checkpoint lost at a restart",
       {{true, 8, 5}, {true, 1, 0}},
       "at 2.0 s: checkpoint CPU time 0.000 after 5.000"},
      {"checkpoint smaller",
       {{true, 8, 5}, {false, 9, 4}},
       "checkpoint CPU time 4.000 after 5.000"},
      {"below the checkpoint",
       {{true, 8, 5}, {true, 4, 5}},
       "CPU time 4.000 below the checkpoint's"},
      {"back within a start",
       {{true, 8, 5}, {false, 7, 5}},
       "CPU time 7.000 after 8.000 in the same start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    REPORT_TIMES times;
    std::string said;
    for (size_t i = 0; i < c.reports.size(); ++i) {
      const REPORT& r = c.reports[i];
      // This must precede check: a drop from 9 to 5 is allowed only across a restart.
      if (r.new_start) times.new_start();
      STATUS_REPORT s;
      s.current_cpu_time = r.current;
      s.checkpoint_cpu_time = r.checkpoint;
      said = times.check(s, static_cast<double>(i + 1));
      if (i + 1 < c.reports.size()) {
        EXPECT_EQ(said, "") << "report " << i;
      }
    }
    // An empty text is found in any string, so silence needs its own comparison.
    if (*c.back) {
      EXPECT_NE(said.find(c.back), std::string::npos) << said;
    } else {
      EXPECT_EQ(said, "");
    }
  }
}

}  // namespace
