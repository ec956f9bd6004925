/*
 * Checks the texts made from a run: the JSON report, the file it is written to, the closing
 * summary and the progress line of the display. Most cases fill a few fields of a report and look
 * for the exact text expected, so a change of wording or spacing in the output has to be made here
 * too.
 */
#include "emulator/client/client_report.h"

#include <gtest/gtest.h>

#include <cmath>

#include "emulator/client/client_display.h"
#include "emulator/client/client_test_util.h"

namespace {

TEST(ReportJson, TextFromTheJobIsEscaped) {
  CLIENT_REPORT r;
  r.final_status = "finished";
  r.finish_message = "say \"hi\"\\\n\t\x01";
  r.temporary_exits.push_back({600, "line1\nline2", true});
  r.last_report.fraction_done = NAN;  // never a bare NaN in JSON
  const std::string json = report_json(r);
  EXPECT_NE(std::string::npos, json.find("\"finish_message\": \"say \\\"hi\\\"\\\\\\n\\t\\u0001\""))
      << json;
  EXPECT_NE(std::string::npos,
            json.find("\"temporary_exits\": [{\"delay\": 600, \"reason\": \"line1\\nline2\", "
                      "\"notice\": true}]"))
      << json;
  EXPECT_NE(std::string::npos, json.find("\"fraction_done\": null")) << json;
}

// The file exists beforehand, so success means the old content is gone entirely and no temporary
// file remains. The last call names a directory that does not exist and must return an error code.
TEST(ReportJson, FileIsReplacedWhole) {
  lib_test::TempDir dir;
  const std::string path = dir / "report.json";
  write_file(path, "old");
  CLIENT_REPORT r;
  r.final_status = "crashed";
  ASSERT_EQ(0, write_report_file(path, r));
  EXPECT_EQ(report_json(r), slurp(path));
  EXPECT_FALSE(file_exists(path + ".tmp"));
  EXPECT_NE(0, write_report_file(dir / "missing/report.json", r));
}

// The first status is the signed 32-bit reading of 0x80BB0004: 2159738884 - 4294967296 =
// -2135228412.
TEST(ReportSummary, FinishStatusThatIsACodeIsNamed) {
  static const struct {
    int status;
    const char* code_line;  // "" when the summary has none
  } cases[] = {
      {-2135228412, "  code:           Code -2135228412 is VBOX_E_FILE_ERROR (0x80BB0004).\n"},
      {-108, "  code:           Code -108 is E_FOPEN (fopen() failed).\n"},
      {0, ""},
      {3, ""},
  };
  for (const auto& c : cases) {
    CLIENT_REPORT r;
    r.final_status = "finished";
    r.finish_status = c.status;
    const std::string summary = report_summary(r);
    // Looks for the label alone, so the cases that expect no name fail whatever text might follow
    // it.
    const size_t code_at = summary.find("  code:");
    if (*c.code_line) {
      EXPECT_NE(std::string::npos, summary.find(c.code_line)) << c.status << "\n" << summary;
    } else {
      EXPECT_EQ(std::string::npos, code_at) << c.status << "\n" << summary;
    }
  }
}

// The bar has 30 cells, so 0.5 fills 15, and 3725 seconds is 1 h 2 min 5 s. Fractions outside 0 to
// 1 are held at the ends, while a negative or NaN time shows as zero.
TEST(ProgressLine, BarAndTimesStayInRange) {
  static const struct {
    double elapsed, cpu, fraction;
    const char* expect;
  } cases[] = {
      {0, 0, 0, "[..............................]   0.0%  elapsed 00:00:00  cpu 00:00:00  running"},
      {3725, 61, 0.5,
       "[###############...............]  50.0%  elapsed 01:02:05  cpu 00:01:01  running"},
      {-5, NAN, 1.7,
       "[##############################] 100.0%  elapsed 00:00:00  cpu 00:00:00  running"},
      {1, 1, -0.2,
       "[..............................]   0.0%  elapsed 00:00:01  cpu 00:00:01  running"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expect, progress_line(c.elapsed, c.cpu, c.fraction, "running")) << c.expect;
  }
}

}  // namespace
