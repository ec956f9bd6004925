// Jobs run as a volunteer's machine runs them: the tavix-client program
// starts guestkeeper, which drives the hypervisor stand-in's VBoxManage, each
// run on a clock of its own (real speed, or one fast enough to let a
// half-hour command limit pass).
#include <stdlib.h>

#include <string>

#include "tests/e2e_support.h"

namespace e2e {
namespace {

class ClientProgramTest : public E2ETest {};

TEST_F(ClientProgramTest, JobRunsAtRealSpeedToItsCompletionFile) {
  write_job(
      "  <enable_shared_directory>1</enable_shared_directory>\n"
      "  <enable_floppyio>1</enable_floppyio>\n"
      "  <completion_trigger_file>done</completion_trigger_file>\n"
      "  <fraction_done_filename>progress</fraction_done_filename>\n",
      "boot 1\nfloppy-read shared/init_data.xml 60\nprogress shared/progress\ncompute 3\n"
      "write shared/done \"0\\n1\\nreal speed\\n\"\nidle\n");
  std::string report;
  const int status = run_client_program("1", {"--timeout", "600"}, report);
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

// A state query whose VBoxManage hangs is killed at the command runner's
// 30-minute limit and then fails like any failed query: the job has lost
// contact with the hypervisor and comes back later. On a clock 200 times
// faster, so that the half hour passes in nine seconds.
TEST_F(ClientProgramTest, HungStateQueryIsStoppedAndTheJobRetriesLater) {
  write_job("", "boot 2\nidle\n");
  write_rules("nth 10 showvminfo => hang 100000\n");
  std::string report;
  const int status =
      run_client_program("200", {"--timeout", "20000", "--max-restarts", "0"}, report);
  EXPECT_NE(status, 0) << report;
  EXPECT_NE(report.find("\"reason\": \"VM job unmanageable, restarting later.\""),
            std::string::npos)
      << report;
  const std::string log = stderr_txt();
  EXPECT_NE(log.find("VBoxManage did not finish within 1800 seconds and was stopped"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ERROR: Guestkeeper lost communication with VirtualBox, rescheduling task "
                     "for a later time."),
            std::string::npos)
      << log;
  expect_vm_kept();
}

}  // namespace
}  // namespace e2e
