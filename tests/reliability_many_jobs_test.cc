// Sixteen jobs in sixteen slots against one hypervisor home at the same
// time: each ends with its own guest's verdict, no job's commands name
// another job's VM, and the registry is left whole and empty.
#include <sys/wait.h>

#include <set>

#include "emulator/hypervisor/registry.h"
#include "lib/md5.h"
#include "lib/spawn_process.h"
#include "tests/e2e_support.h"

namespace e2e {
namespace {

constexpr int kJobs = 16;

class ManyJobsTest : public E2ETest {};

TEST_F(ManyJobsTest, SixteenSlotsOneHypervisorHome) {
  std::vector<SPAWNED_CHILD> clients(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    clients[i] = start_job_in_slot(
        "job_" + std::to_string(i), i,
        "  <enable_shared_directory>1</enable_shared_directory>\n"
        "  <enable_floppyio>1</enable_floppyio>\n"
        "  <completion_trigger_file>done</completion_trigger_file>\n",
        "boot 2\nfloppy-read shared/init_data.xml 120\ncompute 20\nwrite shared/done \"" +
            std::to_string(i) + "\\n1\\njob " + std::to_string(i) + "\\n\"\nidle\n",
        {"--max-restarts", "0"});
    ASSERT_GT(clients[i].pid, 0);
  }
  for (int i = 0; i < kJobs; ++i) {
    int status = wait_child(clients[i].pid);
    EXPECT_TRUE(WIFEXITED(status)) << "client " << i;
  }

  for (int i = 0; i < kJobs; ++i) {
    SCOPED_TRACE("job " + std::to_string(i));
    std::string slot = work_ + "/slots/" + std::to_string(i);
    std::string report = lib_test::read_file(work_ + "/report_" + std::to_string(i) + ".json");
    EXPECT_NE(report.find("\"final_status\": \"finished\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"finish_status\": " + std::to_string(i) + ","), std::string::npos)
        << report << lib_test::read_file(slot + "/stderr.txt");
    EXPECT_NE(report.find("\"finish_message\": \"job " + std::to_string(i) + "\\n\""),
              std::string::npos);

    // Every command this job ran names its own VM, or none.
    const std::string own = "tavix_" + md5_string("job_" + std::to_string(i) + "_0").substr(0, 16);
    std::set<std::string> named;
    std::string replay = lib_test::read_file(slot + "/vbox_replay.txt");
    EXPECT_FALSE(replay.empty());
    for (size_t at = replay.find("tavix_"); at != std::string::npos;
         at = replay.find("tavix_", at + 1)) {
      named.insert(replay.substr(at, own.size()));
    }
    EXPECT_EQ(named, std::set<std::string>{own});
  }
  // TearDown: nothing registered, no VM process, and the registry reads.
  emu::Session s(home_);
  EXPECT_TRUE(s.machines.empty());
  EXPECT_TRUE(s.media.empty());
}

}  // namespace
}  // namespace e2e
