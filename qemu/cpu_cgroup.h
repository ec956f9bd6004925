// A CPU limit on one process through a control group of its own, made
// below this program's own group: cgroup v2's cpu.max where the cpu
// controller can be enabled there, else cgroup v1's cpu.cfs_quota_us.
// Nothing is faked: when neither can be written the limit is not applied
// and the reason says why.
#ifndef QEMU_CPU_CGROUP_H_
#define QEMU_CPU_CGROUP_H_

#include <string>

class CPU_CGROUP {
 public:
  // name: the group's directory name, the same for every run of a job, so
  // that a later run finds the group an earlier one made. mounts: the
  // table of mounted file systems the hierarchies are found in (another
  // file only in tests, to stand for a host without a writable group).
  explicit CPU_CGROUP(const std::string& name, const std::string& mounts = kMountTable)
      : name_(name), mounts_(mounts) {}

  static constexpr const char* kMountTable = "/proc/self/mounts";

  // Limits pid (moved into the group, threads and all) to percent of
  // cpus processors; 100 or more lifts the limit. 0, or E_FWRITE / E_MKDIR
  // with reason set.
  int apply(int pid, int percent, int cpus, std::string& reason);
  // Removes the group once its processes have ended (also one an earlier
  // run made); quietly does nothing when there is none.
  void remove();
  // The group's directory once apply has made it, else empty.
  const std::string& directory() const { return dir_; }

 private:
  int apply_v2(int pid, long long quota, std::string& reason);
  int apply_v1(int pid, long long quota, std::string& reason);

  std::string name_;
  std::string mounts_;
  std::string dir_;
};

#endif  // QEMU_CPU_CGROUP_H_
