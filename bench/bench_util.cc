/*
 * Drives and measures processes from outside through /proc, posix_spawn and plain files, keeping
 * no state between calls except in LOG_FOLLOWER. A child from start_program stays a zombie after
 * its end until someone waits for it, as wait_program does; run_program joins the two. The process
 * searches scan /proc and read candidates through read_file, whose empty result for a process that
 * has gone makes the candidate drop out. Logs are read in growing pieces by LOG_FOLLOWER or whole
 * by read_call_times, and fmt and print_row turn results into table text.
 */
#include "bench/bench_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

extern char** environ;

namespace bench {

std::string bin_dir() { return GK_BENCH_BIN_DIR; }
// Looked up at run time, so another directory can be used without a rebuild; an empty variable
// counts as unset.
std::string emulator_dir() {
  const char* other = getenv("GK_BENCH_EMULATOR_DIR");
  return other && *other ? other : GK_BENCH_EMULATOR_DIR;
}
std::string source_dir() { return GK_BENCH_SOURCE_DIR; }

namespace {

double clock_seconds(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// "Name:   1234 kB" of /proc/PID/status; -1 when absent.
long status_kb(const std::string& status, const char* name) {
  const size_t at = status.find(name);
  if (at == std::string::npos) return -1;
  return strtol(status.c_str() + at + strlen(name), nullptr, 10);
}

}  // namespace

double real_now() { return clock_seconds(CLOCK_REALTIME); }
double mono_now() { return clock_seconds(CLOCK_MONOTONIC); }

void sleep_real(double seconds) {
  if (seconds <= 0) return;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - ts.tv_sec) * 1e9);
  // nanosleep writes the time left back into ts, so a signal only splits the sleep: 2.5 s
  // interrupted after 1 s goes on for 1.5 s.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool sample_process(pid_t pid, PROC_SAMPLE& out) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string stat = read_file(dir + "/stat");
  // The command name may itself hold spaces and parentheses, so only the last ')' surely ends it.
  // A process that has gone reads as empty text and fails here.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  // After the command: state (field 3) ... utime (14) and stime (15).
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") return false;
  std::string skip;
  // Ten fields, 4 to 13, are dropped so that the next two reads are utime and stime.
  for (int field = 4; field < 14; ++field) fields >> skip;
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  const std::string status = read_file(dir + "/status");
  const long hwm = status_kb(status, "VmHWM:");
  // out is filled only after this last check, so a failed call leaves the caller's previous sample
  // as it was.
  if (hwm < 0) return false;
  // Clock ticks to seconds: 250 ticks at 100 a second are 2.5.
  out.cpu_seconds = static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
  out.hwm_kb = hwm;
  out.rss_kb = status_kb(status, "VmRSS:");
  return true;
}

pid_t start_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& log) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const char* eq = strchr(*e, '=');
    bool replaced = false;
    for (const std::string& mine : env) {
      // The '=' is part of the comparison: a given PATH=/x displaces the inherited PATH=/usr/bin
      // but not PATHEXT=y. Without this the child would get two entries for one name.
      if (eq && mine.compare(0, eq - *e + 1, *e, eq - *e + 1) == 0) replaced = true;
    }
    if (!replaced) env_text.push_back(*e);
  }
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  // envp points into the strings of env_text, and args into those of argv_copy, so neither vector
  // may change from here until the spawn.
  for (std::string& e : env_text) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (std::string& a : argv_copy) args.push_back(&a[0]);
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!log.empty()) {
    // Appending lets several programs write to one log in turn. Descriptor 1 has to be opened
    // before it is duplicated to 2.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    fprintf(stderr, "posix_spawn %s: %s\n", args[0], strerror(rc));
    return -1;
  }
  return pid;
}

int wait_program(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A death by signal is reported as a shell does it: SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& log) {
  const pid_t pid = start_program(argv, env, log);
  return pid < 0 ? -1 : wait_program(pid);
}

namespace {

// Calls f with the pid of each numeric entry of /proc until f returns true. Processes may end
// during the scan, so f has to cope with files that are already gone.
template <typename F>
void for_each_process(F f) {
  DIR* proc = opendir("/proc");
  if (!proc) return;
  while (struct dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    if (f(static_cast<pid_t>(atoi(entry->d_name)))) break;
  }
  closedir(proc);
}

}  // namespace

// Linux cuts the name in stat to 15 characters, so a longer comm finds nothing; the caller has to
// shorten it first.
pid_t find_child(pid_t parent, const std::string& comm) {
  pid_t found = 0;
  for_each_process([&](pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return false;
    if (stat.substr(open + 1, close - open - 1) != comm) return false;
    int ppid = 0;
    char state = 0;
    if (sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2) return false;
    if (ppid != parent || state == 'Z') return false;
    found = pid;
    return true;
  });
  return found;
}

pid_t vm_process(const std::string& home) {
  pid_t found = 0;
  for_each_process([&](pid_t pid) {
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.compare(0, 12, "VBoxHeadless") != 0 &&
        cmdline.find("/VBoxHeadless") == std::string::npos) {
      return false;
    }
    // Arguments are separated and ended by NUL. As spaces they let the search for --home include a
    // closing space, which keeps /a/home from matching /a/home2.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("--home " + home + " ") == std::string::npos) return false;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat[close + 2] == 'Z') return false;
    found = pid;
    return true;
  });
  return found;
}

// Reads to the end of the file instead of asking for its size, because /proc files report a size
// of 0. A missing file and an empty one both give empty text.
std::string read_file(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, n);
  close(fd);
  return text;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

bool copy_dir_files(const std::string& from, const std::string& to) {
  DIR* dir = opendir(from.c_str());
  if (!dir) return false;
  bool ok = true;
  while (struct dirent* entry = readdir(dir)) {
    const std::string src = from + "/" + entry->d_name;
    struct stat st;
    if (stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // write_file stands before ok so that one failure does not stop the remaining copies.
    ok = write_file(to + "/" + entry->d_name, read_file(src)) && ok;
  }
  closedir(dir);
  return ok;
}

std::string make_temp_dir(const std::string& prefix) {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  // mkdtemp puts the chosen name into templ in place of the X's; on failure the caller gets an
  // empty path to test for.
  return mkdtemp(&templ[0]) ? templ : "";
}

void remove_tree(const std::string& path) {
  // Refuses very short paths, such as /tmp or the empty one of a failed make_temp_dir.
  if (path.size() < 6) return;
  // FTW_DEPTH visits contents before their directory, which must be empty to be removed; FTW_PHYS
  // keeps the walk from following symbolic links. The callback returns 0 even when a removal
  // fails, so the walk goes on.
  nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return remove(p) == 0 ? 0 : 0; },
      16, FTW_DEPTH | FTW_PHYS);
}

// Opens the file anew on each call, so it need not exist yet, and reads on from offset_; the file
// must only grow. An unfinished last line waits in partial_: "ab\ncd" yields "ab", and a later
// "ef\n" yields "cdef".
std::vector<std::string> LOG_FOLLOWER::new_lines() {
  std::vector<std::string> out;
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = pread(fd, buf, sizeof(buf), offset_)) > 0) {
    offset_ += n;
    partial_.append(buf, n);
  }
  close(fd);
  size_t start = 0, end;
  while ((end = partial_.find('\n', start)) != std::string::npos) {
    out.push_back(partial_.substr(start, end - start));
    start = end + 1;
  }
  partial_.erase(0, start);
  lines_ += static_cast<long>(out.size());
  return out;
}

std::string call_times_path(const std::string& home) { return home + "/emu-call-times.log"; }

// "1500000 2000000 [list]" gives start 1.5, end 2.0 and words "[list]". A line without two leading
// numbers is rejected before out is touched.
bool parse_call_time(const std::string& line, CALL_TIME& out) {
  char* end = nullptr;
  const long long start = strtoll(line.c_str(), &end, 10);
  if (end == line.c_str() || *end != ' ') return false;
  char* end2 = nullptr;
  const long long stop = strtoll(end + 1, &end2, 10);
  if (end2 == end + 1) return false;
  out.start = start / 1e6;
  out.end = stop / 1e6;
  out.words = *end2 ? end2 + 1 : "";
  return true;
}

std::vector<CALL_TIME> read_call_times(const std::string& home) {
  std::vector<CALL_TIME> out;
  std::istringstream in(read_file(call_times_path(home)));
  std::string line;
  CALL_TIME t;
  while (std::getline(in, line)) {
    if (parse_call_time(line, t)) out.push_back(t);
  }
  return out;
}

std::string load_text() {
  std::istringstream in(read_file("/proc/loadavg"));
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt("load %s %s %s on %ld CPUs", a.c_str(), b.c_str(), c.c_str(),
             sysconf(_SC_NPROCESSORS_ONLN));
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // For 10 values and p = 95, 9.5 rounds up to rank 10, the last value. p = 0 gives rank 0, which
  // is raised to 1.
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * values.size()));
  if (rank < 1) rank = 1;
  return values[std::min(rank, values.size()) - 1];
}

void print_row(const std::string& figure, const std::string& value, const std::string& versus,
               const std::string& goal, const std::string& verdict) {
  printf("| %s | %s | %s | %s | %s |\n", figure.c_str(), value.c_str(), versus.c_str(),
         goal.c_str(), verdict.c_str());
  fflush(stdout);
}

// Text beyond 1023 characters is cut off.
std::string fmt(const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  return buf;
}

// Copies the whole example into dir, which must exist, and then overwrites the copied guest
// script; the other order would put the unstretched script back. With compute 7440, a line
// starting with "compute " becomes "compute 7440", and other lines pass unchanged.
bool write_stretched_example_job(const std::string& dir, long compute, long boot) {
  const std::string example = source_dir() + "/examples/vm-job";
  if (!copy_dir_files(example, dir)) return false;
  std::istringstream guest(read_file(example + "/vm_image.vdi"));
  std::string out, line;
  while (std::getline(guest, line)) {
    if (line.compare(0, 8, "compute ") == 0) line = "compute " + std::to_string(compute);
    if (line.compare(0, 5, "boot ") == 0) line = "boot " + std::to_string(boot);
    out += line + "\n";
  }
  return write_file(dir + "/vm_image.vdi", out);
}

}  // namespace bench
