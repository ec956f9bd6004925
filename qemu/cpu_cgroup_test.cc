#include "qemu/cpu_cgroup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "lib/spawn_process.h"
#include "qemu/pseudo_file.h"
#include "qemu/qemu_test_support.h"

namespace {

// On a host where this user may make groups (root, or a delegated v2
// subtree) the limit is really in the kernel's files; elsewhere apply says
// why not, and nothing pretends otherwise.
TEST(CpuCgroup, LimitIsWrittenOrRefusedWithAReason) {
  SPAWNED_CHILD child;
  int err = 0;
  ASSERT_EQ(spawn_process({"/bin/sleep", "30"}, SPAWN_OPTIONS(), child, err), 0);
  qemu_test::KILL_AT_END guard(child.pid);
  CPU_CGROUP group("guestkeeper_cgroup_test_" + std::to_string(getpid()));
  std::string reason;
  const int rc = group.apply(child.pid, 25, 2, reason);
  const std::string member = read_pseudo_file("/proc/" + std::to_string(child.pid) + "/cgroup");
  if (rc != 0) {
    EXPECT_FALSE(reason.empty());
    EXPECT_TRUE(group.directory().empty());
    EXPECT_EQ(member.find("guestkeeper_cgroup_test_"), std::string::npos) << member;
    return;
  }
  ASSERT_FALSE(group.directory().empty());
  EXPECT_NE(member.find("/guestkeeper_cgroup_test_"), std::string::npos) << member;
  const std::string v2 = read_pseudo_file(group.directory() + "/cpu.max");
  const std::string v1 = read_pseudo_file(group.directory() + "/cpu.cfs_quota_us");
  // 25 % of two processors: half a processor's time per period.
  EXPECT_TRUE(v2 == "50000 100000\n" || v1 == "50000\n") << v2 << v1;
  ASSERT_EQ(group.apply(child.pid, 100, 2, reason), 0) << reason;
  EXPECT_TRUE(read_pseudo_file(group.directory() + "/cpu.max") == "max 100000\n" ||
              read_pseudo_file(group.directory() + "/cpu.cfs_quota_us") == "-1\n");
  const std::string dir = group.directory();
  guard.kill_now();
  group.remove();
  EXPECT_NE(access(dir.c_str(), F_OK), 0) << "the group goes once its process ended";
}

}  // namespace
