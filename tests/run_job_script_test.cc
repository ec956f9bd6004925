// scripts/run-job, the way a newcomer runs a job: a job directory given
// with a trailing slash, a job the client's time limit ends, Ctrl-C, and
// the work directories earlier runs leave behind. However a run ends, no
// VM of its hypervisor home is left running.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "emulator/hypervisor/vm_process.h"
#include "lib/spawn_process.h"
#include "tests/e2e_support.h"

namespace e2e {
namespace {

class RunJobScriptTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    runs_ = root_ / "runs";
    ASSERT_EQ(mkdir(runs_.c_str(), 0755), 0);
    // Never ends by itself: only the client's time limit or Ctrl-C does.
    write_job("", "boot 2\nidle\n");
  }
  // Starts run-job with `args` in its own process group, its output in out_.
  SPAWNED_CHILD start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "GK_NO_BUILD=1",
                                     std::string("GK_BUILD_DIR=") + GK_BUILD_DIR,
                                     "TMPDIR=" + runs_,
                                     "GUESTKEEPER_TIME_SCALE=20",
                                     "bash",
                                     std::string(GK_SOURCE_DIR) + "/scripts/run-job"};
    argv.insert(argv.end(), args.begin(), args.end());
    SPAWN_OPTIONS o;
    o.output_file = root_ / "run-job.out";
    o.new_process_group = true;
    SPAWNED_CHILD child;
    int error_number = 0;
    EXPECT_EQ(spawn_process(argv, o, child, error_number), 0) << error_number;
    return child;
  }
  int finish(const SPAWNED_CHILD& child) {
    const int status = wait_child(child.pid);
    out_ = lib_test::read_file(root_ / "run-job.out");
    remove((root_ / "run-job.out").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::vector<std::string> work_dirs() const {
    std::vector<std::string> dirs;
    if (DIR* d = opendir(runs_.c_str())) {
      while (dirent* e = readdir(d)) {
        if (std::string(e->d_name).rfind("guestkeeper-run.", 0) == 0) {
          dirs.push_back(runs_ + "/" + e->d_name);
        }
      }
      closedir(d);
    }
    return dirs;
  }
  void expect_no_vm_left() {
    for (const std::string& w : work_dirs()) {
      EXPECT_TRUE(emu::home_vm_processes(w + "/vbox-home").empty()) << w << "\n" << out_;
    }
  }

  std::string runs_, out_;
};

TEST_F(RunJobScriptTest, EveryEndingEndsTheRunsVmsAndOldRunsAreShown) {
  // The client's time limit (60 client seconds, three real ones) kills the
  // job; the job directory has a trailing slash.
  SPAWNED_CHILD child = start({job_ + "/", "--timeout", "60", "--display", "lines"});
  EXPECT_NE(finish(child), 0) << out_;
  EXPECT_NE(out_.find("job: " + job_ + ", work directory: "), std::string::npos) << out_;
  EXPECT_NE(out_.find("] started "), std::string::npos) << out_;
  ASSERT_EQ(work_dirs().size(), 1u);
  expect_no_vm_left();
  EXPECT_EQ(out_.find("earlier runs left"), std::string::npos) << out_;

  // Ctrl-C once the VM runs; the first run's directory is shown as left.
  child = start({job_, "--display", "lines"});
  std::string home;
  for (int i = 0; i < 600 && home.empty(); ++i) {
    for (const std::string& w : work_dirs()) {
      if (!emu::home_vm_processes(w + "/vbox-home").empty()) home = w + "/vbox-home";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(home.empty()) << lib_test::read_file(root_ / "run-job.out");
  kill(-child.pid, SIGINT);
  EXPECT_NE(finish(child), 0) << out_;
  expect_no_vm_left();
  EXPECT_NE(out_.find("earlier runs left 1 work directories"), std::string::npos) << out_;
  EXPECT_NE(out_.find("remove them with: scripts/run-job --remove-old"), std::string::npos) << out_;

  ASSERT_EQ(work_dirs().size(), 2u);
  EXPECT_EQ(finish(start({"--remove-old"})), 0) << out_;
  EXPECT_TRUE(work_dirs().empty()) << out_;
}

}  // namespace
}  // namespace e2e
