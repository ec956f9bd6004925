#include "lib/proc_util.h"

#include <ctype.h>
#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "lib/log_text.h"
#include "lib/str_util.h"

namespace {

// /proc reports times in clock ticks; Linux user space always sees 100.
constexpr double kTicksPerSecond = 100;

// The 37 fields that follow the command name must all be present.
constexpr int kFieldsAfterCommand = 37;

bool contains_no_case(const char* text, const char* word) {
  return strcasestr(text, word) != nullptr;
}

bool parse_long(const char* token, long long& value) {
  char* end = nullptr;
  value = strtoll(token, &end, 10);
  if (end == token || *end != '\0') return false;
  return true;
}

// Reads the stat line of /proc/<pid> (up to 1023 bytes). A command name can
// hold a newline, so the file is read whole rather than line by line.
bool read_stat_file(const char* pid_text, char* line, size_t size) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%s/stat", pid_text);
  FILE* f = fopen(path, "re");
  if (!f) return false;
  size_t n = fread(line, 1, size - 1, f);
  fclose(f);
  line[n] = '\0';
  return n > 0;
}

// The whole of a small /proc file (it has no size to ask for beforehand).
bool read_small_file(const std::string& path, std::string& out) {
  out.clear();
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  fclose(f);
  return true;
}

// Whether this kernel lists each thread's children in
// /proc/PID/task/TID/children (it needs CONFIG_PROC_CHILDREN).
bool children_files_offered() {
  static const bool offered = [] {
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%ld/children",
             static_cast<long>(syscall(SYS_gettid)));
    return access(path, R_OK) == 0;
  }();
  return offered;
}

void add_descendants(PROCESS_TABLE& table, PROCESS_RECORD& acc, const PROCESS_RECORD& parent) {
  // A copy: the walk marks records while iterating.
  const std::vector<int> children = parent.children;
  for (int id : children) {
    auto it = table.find(id);
    if (it == table.end()) continue;
    PROCESS_RECORD& child = it->second;
    if (child.scanned) break;
    acc.user_time += child.user_time;
    acc.kernel_time += child.kernel_time;
    child.scanned = true;
    child.is_framework = true;
    if (child.swap_size > acc.swap_size) acc.swap_size = child.swap_size;
    if (child.working_set_size > acc.working_set_size)
      acc.working_set_size = child.working_set_size;
    add_descendants(table, acc, child);
  }
}

void collect_descendants(PROCESS_TABLE& table, PROCESS_RECORD& rec, std::vector<int>& out) {
  if (rec.scanned) return;
  rec.scanned = true;
  for (int id : rec.children) {
    out.push_back(id);
    auto it = table.find(id);
    if (it != table.end()) collect_descendants(table, it->second, out);
  }
}

}  // namespace

bool parse_stat_line(const char* line, PROCESS_RECORD& rec) {
  // "pid (command) state ppid ...": the command is whatever lies between the
  // first '(' and the last ')', since it may itself hold ')' and blanks.
  const char* open = strchr(line, '(');
  const char* close = strrchr(line, ')');
  if (!open || !close || close < open) return false;
  std::string pid_text(line, open - line);
  while (!pid_text.empty() && pid_text.back() == ' ') pid_text.pop_back();
  long long pid;
  if (!parse_long(pid_text.c_str(), pid)) return false;

  std::vector<std::string> fields;  // fields[0] is field 3 (state)
  const char* p = close + 1;
  while (*p) {
    while (*p && is_ascii_space(static_cast<unsigned char>(*p))) p++;
    const char* start = p;
    while (*p && !is_ascii_space(static_cast<unsigned char>(*p))) p++;
    if (p > start) fields.emplace_back(start, p - start);
  }
  if (static_cast<int>(fields.size()) < kFieldsAfterCommand) return false;
  long long v[kFieldsAfterCommand + 3] = {0};  // indexed by field number
  for (int field = 4; field < kFieldsAfterCommand + 3; field++) {
    if (!parse_long(fields[field - 3].c_str(), v[field])) return false;
  }

  rec.id = static_cast<int>(pid);
  rec.parent_id = static_cast<int>(v[4]);
  rec.swap_size = static_cast<double>(v[23]);
  rec.working_set_size = static_cast<double>(v[24]) * sysconf(_SC_PAGESIZE);
  rec.working_set_smoothed = 0;
  // Summed in double: the counters are unsigned in the kernel and a
  // corrupt or saturated value must not overflow.
  const double faults = static_cast<double>(v[10]) + static_cast<double>(v[12]);
  rec.page_fault_count = faults < 0 ? 0 : faults > INT_MAX ? INT_MAX : static_cast<int>(faults);
  rec.user_time = v[14] / kTicksPerSecond;
  rec.kernel_time = v[15] / kTicksPerSecond;
  rec.is_low_priority = v[18] == 39;
  std::string command(open + 1, close - open - 1);
  bounded_copy(rec.command, command.c_str(), sizeof(rec.command));
  rec.is_framework = rec.id == getpid() || contains_no_case(rec.command, "tavix");
  rec.scanned = false;
  rec.page_fault_rate = 0;
  return true;
}

int procinfo_setup(PROCESS_TABLE& table) {
  DIR* dir = opendir("/proc");
  if (!dir) {
    // The reason on a line of its own: the first line is a fixed text.
    const std::string reason = sys_error_text("opendir", "/proc");
    fprintf(stderr, "procinfo_setup(): can't open /proc\n%s\n", reason.c_str());
    return 0;
  }
  while (struct dirent* entry = readdir(dir)) {
    if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    char line[1024];
    if (!read_stat_file(entry->d_name, line, sizeof(line))) continue;
    PROCESS_RECORD rec;
    if (!parse_stat_line(line, rec)) continue;
    table.emplace(rec.id, rec);
  }
  closedir(dir);
  link_children(table);
  return 0;
}

void link_children(PROCESS_TABLE& table) {
  for (auto& entry : table) {
    const PROCESS_RECORD& rec = entry.second;
    if (rec.parent_id == rec.id) continue;
    auto parent = table.find(rec.parent_id);
    if (parent != table.end()) parent->second.children.push_back(rec.id);
  }
}

void sum_process_tree(PROCESS_TABLE& table, PROCESS_RECORD& acc, int pid) {
  auto it = table.find(pid);
  if (it == table.end()) return;
  PROCESS_RECORD& rec = it->second;
  rec.scanned = true;
  rec.is_framework = true;
  acc.user_time += rec.user_time;
  acc.kernel_time += rec.kernel_time;
  acc.swap_size += rec.swap_size;
  acc.working_set_size += rec.working_set_size;
  add_descendants(table, acc, rec);
}

double tree_cpu_seconds_full_scan(int pid) {
  PROCESS_TABLE table;
  procinfo_setup(table);
  PROCESS_RECORD acc;
  acc.id = pid;
  sum_process_tree(table, acc, pid);
  return acc.user_time + acc.kernel_time;
}

bool tree_cpu_seconds_from_children(int pid, double& seconds) {
  if (!children_files_offered()) return false;
  seconds = 0;
  // Kept sorted. Not a std::set: its insertion is the only red-black tree
  // code a job would run, and it would keep its own pages of the C++
  // library resident; a VM's tree is a handful of processes.
  std::vector<int> seen;
  std::vector<int> pending = {pid};
  while (!pending.empty()) {
    const int id = pending.back();
    pending.pop_back();
    // A reused id could otherwise bring the walk back to where it was.
    if (id <= 0) continue;
    const auto place = std::lower_bound(seen.begin(), seen.end(), id);
    if (place != seen.end() && *place == id) continue;
    seen.insert(place, id);
    char id_text[32];
    snprintf(id_text, sizeof(id_text), "%d", id);
    char line[1024];
    PROCESS_RECORD rec;
    // Like the full scan: a process whose stat cannot be read is left out
    // together with everything below it.
    if (!read_stat_file(id_text, line, sizeof(line)) || !parse_stat_line(line, rec)) continue;
    seconds += rec.user_time + rec.kernel_time;
    // Each thread lists the children it started; together they are the
    // children of the process.
    const std::string task_dir = std::string("/proc/") + id_text + "/task";
    DIR* tasks = opendir(task_dir.c_str());
    if (!tasks) continue;
    while (struct dirent* task = readdir(tasks)) {
      if (!isdigit(static_cast<unsigned char>(task->d_name[0]))) continue;
      std::string text;
      if (!read_small_file(task_dir + "/" + task->d_name + "/children", text)) continue;
      const char* p = text.c_str();
      for (;;) {
        char* end = nullptr;
        long child = strtol(p, &end, 10);
        if (end == p) break;
        pending.push_back(static_cast<int>(child));
        p = end;
      }
    }
    closedir(tasks);
  }
  return true;
}

double tree_cpu_seconds(int pid) {
  double seconds = 0;
  if (tree_cpu_seconds_from_children(pid, seconds)) return seconds;
  return tree_cpu_seconds_full_scan(pid);
}

void list_descendants(int pid, std::vector<int>& out) {
  out.clear();
  PROCESS_TABLE table;
  procinfo_setup(table);
  auto it = table.find(pid);
  if (it != table.end()) collect_descendants(table, it->second, out);
}

void other_processes_totals(PROCESS_RECORD& acc, PROCESS_TABLE& table) {
  acc.user_time = acc.kernel_time = 0;
  acc.swap_size = acc.working_set_size = 0;
  for (const auto& entry : table) {
    const PROCESS_RECORD& rec = entry.second;
    if (rec.is_framework || rec.is_low_priority) continue;
    if (strstr(rec.command, "VBoxSVC") || strstr(rec.command, "VBoxXPCOMIPCD")) continue;
    acc.user_time += rec.user_time;
    acc.kernel_time += rec.kernel_time;
    acc.swap_size += rec.swap_size;
    acc.working_set_size += rec.working_set_size;
  }
}

char process_run_state(int pid) {
  char pid_text[32];
  snprintf(pid_text, sizeof(pid_text), "%d", pid);
  char line[1024];
  if (!read_stat_file(pid_text, line, sizeof(line))) return 0;
  // The state follows the command name, which runs to the last ')'.
  const char* close = strrchr(line, ')');
  if (!close || close[1] != ' ' || !close[2]) return 0;
  return close[2];
}

double stat_cpu_seconds(int pid) {
  char pid_text[32];
  snprintf(pid_text, sizeof(pid_text), "%d", pid);
  char line[1024];
  PROCESS_RECORD rec;
  if (!read_stat_file(pid_text, line, sizeof(line)) || !parse_stat_line(line, rec)) return 0;
  return rec.user_time + rec.kernel_time;
}
