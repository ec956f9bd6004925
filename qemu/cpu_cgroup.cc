/*
 * Puts one process under a CPU limit by writing the kernel's control group files. apply turns the
 * percentage into a quota of microseconds per period, tries the cgroup2 hierarchy and falls back
 * to v1. For either one, the parent directory is the mount point from the mount table joined with
 * this process's own group from /proc/self/cgroup. Then the group is made, the pid moved in and
 * the limit written, each step running only if the one before left the reason empty. remove works
 * the same directories out again instead of relying on an earlier apply.
 */
#include "qemu/cpu_cgroup.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/log_text.h"
#include "lib/str_util.h"
#include "qemu/pseudo_file.h"

namespace {

// Quotas are counted against this period, so 100000 microseconds of quota equal one whole
// processor.
constexpr long long kPeriodMicroseconds = 100000;

// Writes text to an existing control file; "" or the failure.
std::string write_control(const std::string& path, const std::string& text) {
  // There is no O_CREAT, so a control the kernel does not offer is reported as an open failure.
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return sys_error_text("open", path);
  ssize_t n = write(fd, text.data(), text.size());
  // A short write counts as a failure too. The text is built before close, which could change
  // errno.
  std::string error = n == static_cast<ssize_t>(text.size()) ? "" : sys_error_text("write", path);
  close(fd);
  return error;
}

// True when the comma-separated list holds item ("rw,cpu,cpuacct").
bool has_list_item(const std::string& list, const std::string& item) {
  // Whole items are compared, so "cpu" is not found in "cpuset,cpuacct". For "rw,cpu" the first
  // pass compares "rw", then start becomes 3 and the last item runs to the end of the string.
  for (size_t start = 0;;) {
    const size_t comma = list.find(',', start);
    const size_t length = comma == std::string::npos ? std::string::npos : comma - start;
    if (list.compare(start, length, item) == 0) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

// The mount point of the hierarchy: cgroup2 (v1 false) or the v1 hierarchy
// holding the cpu controller; "" when there is none.
std::string mount_point(bool v1, const std::string& mounts) {
  FILE* f = fopen(mounts.c_str(), "re");
  if (!f) return "";
  char line[4096];
  std::string found;
  while (found.empty() && fgets(line, sizeof(line), f)) {
    // Device, mount point, type, options, ...
    const std::vector<std::string> words = split_words(line);
    // The options in words[3] are read below, so a shorter line must be skipped first.
    if (words.size() < 4) continue;
    if (!v1 && words[2] == "cgroup2") found = words[1];
    if (v1 && words[2] == "cgroup" && has_list_item(words[3], "cpu")) found = words[1];
  }
  fclose(f);
  return found;
}

// This process's group in the hierarchy: "0::PATH" (v2) or
// "N:...cpu...:PATH" (v1); "" when not listed.
std::string own_group(bool v1) {
  FILE* f = fopen("/proc/self/cgroup", "re");
  if (!f) return "";
  char line[4096];
  std::string found;
  while (found.empty() && fgets(line, sizeof(line), f)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    // Only the first two colons separate fields, so a path may hold colons itself. In
    // "4:cpu,cpuacct:/jobs" a is 1 and b is 13, which gives the controllers "cpu,cpuacct" and the
    // path "/jobs".
    size_t a = l.find(':'), b = a == std::string::npos ? a : l.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = l.substr(a + 1, b - a - 1);
    bool match = !v1 && l.compare(0, a, "0") == 0 && controllers.empty();
    if (v1) match = has_list_item(controllers, "cpu");
    if (match) found = l.substr(b + 1);
  }
  fclose(f);
  return found;
}

// The directory the group goes in for one hierarchy, or "".
std::string parent_directory(bool v1, const std::string& mounts) {
  const std::string mount = mount_point(v1, mounts);
  if (mount.empty()) return "";
  std::string group = own_group(v1);
  // A process in the root group adds nothing to the mount point; keeping "/" would double the
  // slash once the name is appended.
  if (group == "/") group.clear();
  return mount + group;
}

// A group that already exists counts as success, so apply can be called again to change the limit.
std::string make_group(const std::string& dir) {
  if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return "";
  return sys_error_text("mkdir", dir);
}

}  // namespace

int CPU_CGROUP::apply(int pid, int percent, int cpus, std::string& reason) {
  if (cpus < 1) cpus = 1;
  // 25 percent of 2 processors gives 100000 * 25 * 2 / 100 = 50000. A percentage below 1 is raised
  // to 1, and -1 stands for no limit.
  const long long quota =
      percent >= 100 ? -1 : kPeriodMicroseconds * (percent < 1 ? 1 : percent) * cpus / 100;
  // The v2 failure is kept apart because apply_v1 writes to reason; when both fail, the caller
  // gets both texts.
  std::string why_not_v2;
  if (apply_v2(pid, quota, why_not_v2) == 0) return 0;
  if (apply_v1(pid, quota, reason) == 0) return 0;
  reason = "cgroup v2: " + why_not_v2 + "; cgroup v1: " + reason;
  return E_FWRITE;
}

int CPU_CGROUP::apply_v2(int pid, long long quota, std::string& reason) {
  const std::string parent = parent_directory(false, mounts_);
  if (parent.empty()) {
    reason = "no cgroup2 hierarchy mounted";
    return E_FWRITE;
  }
  // The controller must be on in the parent for the group to get cpu.max;
  // the kernel refuses while the parent itself holds processes.
  const std::string controllers = parent + "/cgroup.subtree_control";
  if (read_pseudo_file(controllers).find("cpu") == std::string::npos) {
    reason = write_control(controllers, "+cpu");
    if (!reason.empty()) return E_FWRITE;
  }
  const std::string dir = parent + "/" + name_;
  reason = make_group(dir);
  if (reason.empty()) reason = write_control(dir + "/cgroup.procs", std::to_string(pid));
  if (reason.empty()) {
    // cpu.max takes quota and period in one write: "50000 100000", or "max 100000" for no limit.
    reason =
        write_control(dir + "/cpu.max", (quota < 0 ? std::string("max") : std::to_string(quota)) +
                                            " " + std::to_string(kPeriodMicroseconds));
  }
  if (!reason.empty()) return E_FWRITE;
  // Set only after every write succeeded, so a failed attempt leaves the earlier value in place.
  dir_ = dir;
  return 0;
}

int CPU_CGROUP::apply_v1(int pid, long long quota, std::string& reason) {
  const std::string parent = parent_directory(true, mounts_);
  if (parent.empty()) {
    reason = "no cgroup v1 hierarchy with the cpu controller mounted";
    return E_FWRITE;
  }
  const std::string dir = parent + "/" + name_;
  reason = make_group(dir);
  if (reason.empty()) reason = write_control(dir + "/cgroup.procs", std::to_string(pid));
  if (reason.empty()) {
    reason = write_control(dir + "/cpu.cfs_period_us", std::to_string(kPeriodMicroseconds));
  }
  // v1 takes -1 itself as "no limit", so the quota is written as it stands, without the word v2
  // needs.
  if (reason.empty()) reason = write_control(dir + "/cpu.cfs_quota_us", std::to_string(quota));
  if (!reason.empty()) return E_FWRITE;
  dir_ = dir;
  return 0;
}

void CPU_CGROUP::remove() {
  for (bool v1 : {false, true}) {
    const std::string parent = parent_directory(v1, mounts_);
    // rmdir removes a cgroup although its directory shows control files, but fails while processes
    // remain in it. The result is ignored.
    if (!parent.empty()) rmdir((parent + "/" + name_).c_str());
  }
  dir_.clear();
}
