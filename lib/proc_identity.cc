#include "lib/proc_identity.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// The whole of a small /proc file, zero bytes included.
bool read_raw(const std::string& path, std::string& out) {
  out.clear();
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  char buf[4096];
  bool ok = true;
  while (out.size() < (1u << 16)) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

// Seconds since the epoch at which the host booted ("btime" of /proc/stat).
bool boot_epoch(double& out) {
  std::string text;
  if (!read_raw("/proc/stat", text)) return false;
  size_t at = text.find("\nbtime ");
  if (at == std::string::npos) return false;
  out = atof(text.c_str() + at + 7);
  return out > 0;
}

// Field 22 of /proc/PID/stat (clock ticks after boot); the fields are
// counted after the last ')', so a command name with blanks is no trouble.
bool start_ticks(int pid, double& out) {
  std::string text;
  if (!read_raw("/proc/" + std::to_string(pid) + "/stat", text)) return false;
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  const char* p = text.c_str() + close + 1;
  // Fields 3 (state) to 22 (starttime): 19 blanks to pass first.
  for (int field = 3; field < 22; ++field) {
    p = strchr(p + 1, ' ');
    if (!p) return false;
  }
  char* end = nullptr;
  out = strtod(p + 1, &end);
  return end != p + 1;
}

}  // namespace

bool read_process_identity(int pid, PROCESS_IDENTITY& out) {
  if (pid <= 0) return false;
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return false;
  std::string cmdline;
  if (!read_raw(dir + "/cmdline", cmdline) || cmdline.empty()) return false;
  double boot = 0, ticks = 0;
  if (!boot_epoch(boot) || !start_ticks(pid, ticks)) return false;
  out.owner = st.st_uid;
  out.start_epoch = boot + ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  out.arguments.clear();
  size_t start = 0;
  while (start < cmdline.size()) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    out.arguments.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

double real_epoch_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}
