// Shared pieces of the benchmarks: reading a process's CPU time and memory
// from /proc, starting programs with an environment of their own, following
// a growing log file, the stand-in's VM process of a hypervisor home, the
// host's load, percentiles and the one table all benchmarks print.
//
// Benchmarks are measuring instruments, not product: they may block, spin
// and print to standard output freely.
#ifndef BENCH_BENCH_UTIL_H_
#define BENCH_BENCH_UTIL_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// Paths of the build this benchmark belongs to.
std::string bin_dir();       // guestkeeper, tavix-client, the benchmarks
std::string emulator_dir();  // VBoxManage, VBoxHeadless
std::string source_dir();    // the source tree (examples/)

// CLOCK_REALTIME and CLOCK_MONOTONIC in seconds with microseconds. The wall
// clock is the one the stand-in's call stamps use.
double real_now();
double mono_now();
void sleep_real(double seconds);

struct PROC_SAMPLE {
  double cpu_seconds = 0;  // utime + stime of the process alone (all threads)
  long hwm_kb = 0;         // VmHWM: peak resident set
  long rss_kb = 0;         // VmRSS
};
// False when the process is gone (or a zombie).
bool sample_process(pid_t pid, PROC_SAMPLE& out);

// A child started with argv (argv[0] a path) and `env` ("NAME=VALUE")
// added to this process's environment; stdout and stderr into `log` when
// given. -1 when it could not be started.
pid_t start_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& log = "");
// Exit status of a child (waitpid), -1 on failure.
int wait_program(pid_t pid);
// Runs a program to its end; its exit status.
int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& log = "");

// First child of `parent` whose command name is `comm`; 0 when none.
pid_t find_child(pid_t parent, const std::string& comm);
// The live VBoxHeadless process of a hypervisor home; 0 when none.
pid_t vm_process(const std::string& home);

std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& text);
long file_size(const std::string& path);  // -1 when missing
bool copy_dir_files(const std::string& from, const std::string& to);
// A fresh directory under $TMPDIR (or /tmp); removed by remove_tree.
std::string make_temp_dir(const std::string& prefix);
void remove_tree(const std::string& path);

// Reads what was appended to a file since the last call, line by line.
class LOG_FOLLOWER {
 public:
  explicit LOG_FOLLOWER(const std::string& path) : path_(path) {}
  // Complete new lines (without '\n'); empty when nothing new.
  std::vector<std::string> new_lines();
  long lines() const { return lines_; }

 private:
  std::string path_;
  long offset_ = 0;
  long lines_ = 0;
  std::string partial_;
};

// One line of the stand-in's emu-call-times.log: "START_US END_US [words]...",
// wall-clock microseconds from the start of its main to its last output.
struct CALL_TIME {
  double start = 0, end = 0;  // seconds
  std::string words;
  bool has(const std::string& word) const {
    return words.find("[" + word + "]") != std::string::npos;
  }
};
std::string call_times_path(const std::string& home);
bool parse_call_time(const std::string& line, CALL_TIME& out);
std::vector<CALL_TIME> read_call_times(const std::string& home);

// The first three fields of /proc/loadavg and the number of CPUs.
std::string load_text();

// p in [0, 100]; nearest-rank on a sorted copy; 0 for an empty list.
double percentile(std::vector<double> values, double p);

// One row of the common table: figure, guestkeeper's value, what it is
// compared with (reference or goal), the verdict ("ok", "MISS", "-").
void print_row(const std::string& figure, const std::string& value, const std::string& versus,
               const std::string& goal, const std::string& verdict);
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The example job with its guest's computation stretched to `compute`
// guest seconds per half and its boot to `boot` seconds, written to dir.
bool write_stretched_example_job(const std::string& dir, long compute, long boot);

}  // namespace bench

#endif  // BENCH_BENCH_UTIL_H_
