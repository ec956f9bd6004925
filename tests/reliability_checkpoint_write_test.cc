// The checkpoint file cannot be written for a while (as on a full disk):
// the previous checkpoint stays whole, each failure is logged, the job goes
// on, and the next start resumes from the last good checkpoint.
//
// A directory in the way of the checkpoint's temporary file makes every
// write fail for any user; a watcher thread puts it there after the first
// good checkpoint and takes it away after two failures.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/e2e_support.h"

namespace e2e {
namespace {

class CheckpointWriteTest : public E2ETest {};

TEST_F(CheckpointWriteTest, FailedWritesKeepTheLastGoodCheckpoint) {
  // Each temporary exit takes a snapshot and saves a checkpoint.
  write_job(
      "  <enable_shared_directory>1</enable_shared_directory>\n"
      "  <completion_trigger_file>done</completion_trigger_file>\n"
      "  <temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n",
      "boot 2\ncompute 15\nwrite shared/later \"1\\n0\\n\"\ncompute 40\n"
      "write shared/later \"1\\n0\\n\"\ncompute 60\n"
      "write shared/done \"3\\n1\\nAll done\\n\"\nidle\n");
  const std::string checkpoint = slot_dir() + "/vbox_checkpoint.xml";
  const std::string blocker = checkpoint + ".tmp";
  const char* const kFailure = "Failed to save the checkpoint: open(";
  std::string good, during;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      std::string text = lib_test::read_file(checkpoint);
      if (good.empty() && text.find("<elapsed_time>0.000000") == std::string::npos &&
          text.find("</vbox_checkpoint>") != std::string::npos) {
        good = text;
        mkdir(blocker.c_str(), 0755);
      }
      if (!good.empty() && during.empty() && count(stderr_txt(), kFailure) >= 2) {
        during = lib_test::read_file(checkpoint);
        rmdir(blocker.c_str());
      }
      usleep(5000);
    }
  });
  CLIENT_OPTIONS o = options();
  o.max_restarts = 3;
  CLIENT_REPORT r = run(o);
  done = true;
  watcher.join();

  ASSERT_FALSE(good.empty()) << "no first checkpoint";
  EXPECT_EQ(r.temporary_exits.size(), 2u);
  EXPECT_EQ(r.final_status, "finished");
  EXPECT_EQ(r.finish_status, 3) << stderr_txt();
  // The failures were logged with the call, the path and the reason.
  std::string log = stderr_txt();
  EXPECT_NE(log.find("Failed to save the checkpoint: open('vbox_checkpoint.xml.tmp'): Is a "
                     "directory"),
            std::string::npos)
      << log;
  EXPECT_EQ(during, good) << "the last good checkpoint stayed whole";
  // The third start resumed from it: its own checkpoint, written once the
  // VM was online, carries the same elapsed and CPU times.
  auto times = [](const std::string& text) {
    size_t a = text.find("<elapsed_time>"), b = text.find("<webapi_port>");
    return a == std::string::npos || b == std::string::npos ? text : text.substr(a, b - a);
  };
  EXPECT_EQ(times(lib_test::read_file(checkpoint)), times(good));
  EXPECT_GE(count(calls_log(), "[restorecurrent]"), 2);
}

}  // namespace
}  // namespace e2e
