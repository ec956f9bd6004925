#include "qemu/cpu_cgroup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/lib_test_util.h"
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

// Which hierarchy the mount table names: the type, then "cpu" among the
// v1 options as a whole item. The test's table points at a plain
// directory, so apply fails, and its reason shows where it looked.
TEST(CpuCgroup, HierarchyFromTheMountTable) {
  lib_test::TempDir tmp;
  const std::string dir = tmp.path() + "/hierarchy";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  static const struct {
    const char* table;  // DIR stands for the directory
    bool v2_found, v1_found;
  } cases[] = {
      {"cgroup2 DIR cgroup2 rw,nosuid 0 0\n", true, false},
      {"cgroup DIR cgroup rw,nosuid,cpuacct,cpu 0 0\n", false, true},
      {"cgroup DIR cgroup cpu,cpuacct 0 0\n", false, true},
      {"cgroup DIR cgroup rw,cpuset 0 0\n", false, false},
      {"cgroup DIR cgroup rw,cpuacct 0 0\n", false, false},
      {"cgroup DIR cgroup\n", false, false},
      {"tmpfs DIR tmpfs rw 0 0\n", false, false},
  };
  for (const auto& c : cases) {
    std::string table = c.table;
    table.replace(table.find("DIR"), 3, dir);
    const std::string mounts = tmp.path() + "/mounts";
    ASSERT_TRUE(lib_test::write_file(mounts, table));
    CPU_CGROUP group("guestkeeper_cgroup_test", mounts);
    std::string reason;
    EXPECT_NE(group.apply(getpid(), 25, 1, reason), 0) << c.table;
    const size_t v1 = reason.find("cgroup v1: ");
    ASSERT_NE(v1, std::string::npos) << reason;
    EXPECT_EQ(reason.substr(0, v1).find(dir) != std::string::npos, c.v2_found) << reason;
    EXPECT_EQ(reason.substr(v1).find(dir) != std::string::npos, c.v1_found) << reason;
    rmdir((dir + "/guestkeeper_cgroup_test").c_str());
  }
}

}  // namespace
