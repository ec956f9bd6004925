// One job at real speed (time scale 1), run as a volunteer's machine would
// run it: the tavix-client program starts guestkeeper, which drives the
// hypervisor stand-in's VBoxManage; the guest reads its init data from the
// floppy, reports progress and completes.
#include <stdlib.h>

#include <string>

#include "lib/spawn_process.h"
#include "tests/e2e_support.h"

namespace e2e {
namespace {

class RealSpeedTest : public E2ETest {};

TEST_F(RealSpeedTest, JobRunsToItsCompletionFile) {
  write_job(
      "  <enable_shared_directory>1</enable_shared_directory>\n"
      "  <enable_floppyio>1</enable_floppyio>\n"
      "  <completion_trigger_file>done</completion_trigger_file>\n"
      "  <fraction_done_filename>progress</fraction_done_filename>\n",
      "boot 1\nfloppy-read shared/init_data.xml 60\nprogress shared/progress\ncompute 3\n"
      "write shared/done \"0\\n1\\nreal speed\\n\"\nidle\n");
  const std::string report_path = work_ + ".report.json";
  const std::vector<std::string> argv = {GK_BIN_DIR "/tavix-client",
                                         "--job",
                                         job_,
                                         "--work",
                                         work_,
                                         "--program",
                                         GK_BIN_DIR "/guestkeeper",
                                         "--report",
                                         report_path,
                                         "--display",
                                         "quiet",
                                         "--timeout",
                                         "600"};
  // Only the client and what it starts run at real speed.
  const char* scale = getenv("GUESTKEEPER_TIME_SCALE");
  const std::string test_scale = scale ? scale : "";
  setenv("GUESTKEEPER_TIME_SCALE", "1", 1);
  SPAWN_OPTIONS options;
  SPAWNED_CHILD child;
  int error_number = 0;
  const int rc = spawn_process(argv, options, child, error_number);
  setenv("GUESTKEEPER_TIME_SCALE", test_scale.c_str(), 1);
  ASSERT_EQ(rc, 0) << error_number;
  const int status = wait_child(child.pid);
  const std::string report = lib_test::read_file(report_path);
  EXPECT_EQ(status, 0) << report << stderr_txt();
  EXPECT_NE(report.find("\"final_status\": \"finished\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"finish_status\": 0"), std::string::npos) << report;
  EXPECT_NE(report.find("\"finish_message\": \"real speed\\n\""), std::string::npos) << report;
  // The guest had its init data and its progress reached the client.
  EXPECT_EQ(slot_file("shared/init_data.xml"), slot_file("init_data.xml"));
  const size_t fraction = report.find("\"fraction_done\": ");
  ASSERT_NE(fraction, std::string::npos) << report;
  EXPECT_GT(atof(report.c_str() + fraction + 17), 0) << report;
  const std::string log = stderr_txt();
  EXPECT_NE(log.find("VM Completion File Detected."), std::string::npos) << log;
  EXPECT_NE(log.find("Deregistering VM."), std::string::npos) << log;
}

}  // namespace
}  // namespace e2e
