#include "lib/proc_identity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(ProcIdentityTest, OwnerStartAndArgumentsOfAChild) {
  const double before = real_epoch_seconds();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/bin/sleep", "sleep", "30", "1", static_cast<char*>(nullptr));
    _exit(127);
  }
  PROCESS_IDENTITY id;
  bool read = false;
  for (int i = 0; i < 200 && !read; ++i) {
    read = read_process_identity(child, id) && id.arguments[0] == "sleep";
    if (!read) usleep(10000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(id.owner, getuid());
  EXPECT_EQ(id.arguments, (std::vector<std::string>{"sleep", "30", "1"}));
  // The kernel counts start times in clock ticks from a boot time in whole
  // seconds: within a second or two of the fork.
  EXPECT_GE(id.start_epoch, before - 2);
  EXPECT_LE(id.start_epoch, real_epoch_seconds() + 2);
  EXPECT_FALSE(read_process_identity(child, id)) << "reaped: gone";
  EXPECT_FALSE(read_process_identity(0, id));
  EXPECT_FALSE(read_process_identity(-1, id));
}

}  // namespace
