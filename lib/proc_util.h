// Process and host helpers: a snapshot of all processes from /proc with
// parent links and CPU times, the CPU time of a process tree, signalling
// this program's descendants, probing and killing single processes, and a
// few numeric helpers. Nothing here keeps state between calls except
// random_normal's spare value: every call reads /proc afresh.
#ifndef LIB_PROC_UTIL_H_
#define LIB_PROC_UTIL_H_

#include <map>
#include <string>
#include <vector>

struct PROCESS_RECORD {
  int id = 0;
  int parent_id = 0;
  double swap_size = 0;         // bytes (virtual memory size)
  double working_set_size = 0;  // bytes (resident pages x page size)
  double working_set_smoothed = 0;
  int page_fault_count = 0;      // minor + major
  double user_time = 0;          // seconds (100 ticks per second)
  double kernel_time = 0;        // seconds
  bool is_framework = false;     // this program, or a command with "tavix"
  bool is_low_priority = false;  // kernel priority value 39
  char command[256] = {0};
  bool scanned = false;  // set by tree walks
  double page_fault_rate = 0;
  std::vector<int> children;  // ascending ids
};

// Keyed and ordered by id; a key is never inserted twice.
typedef std::map<int, PROCESS_RECORD> PROCESS_TABLE;

// Parses one /proc/<pid>/stat line into rec (children untouched). The
// command name runs to the last ')' of the line, so names holding ')' or
// blanks are read whole. False unless all 39 leading fields are present.
bool parse_stat_line(const char* line, PROCESS_RECORD& rec);

// Fills the table from /proc and links children. A missing /proc writes one
// line to standard error and leaves the table as it was. Always 0.
int procinfo_setup(PROCESS_TABLE& table);

// Appends every record's id to its parent's children (when the parent is in
// the table), in ascending id order.
void link_children(PROCESS_TABLE& table);

// Adds the times and sizes of the record pid (when present) to acc, then
// the times of all its descendants; descendants raise acc's sizes to their
// own when larger instead of adding. Marks visited records scanned and
// is_framework.
void sum_process_tree(PROCESS_TABLE& table, PROCESS_RECORD& acc, int pid);

// User + kernel seconds of pid and all its descendants; 0 when pid does not
// exist. Can go down between calls when a descendant ends. Reads only the
// tree's own /proc files where the kernel lists each thread's children,
// else scans every process of the host.
double tree_cpu_seconds(int pid);

// The same result from a table of every process on the host.
double tree_cpu_seconds_full_scan(int pid);

// The same result walking the tree through /proc/PID/task/TID/children;
// false (seconds untouched) when the kernel does not offer those files.
bool tree_cpu_seconds_from_children(int pid, double& seconds);

// out = all descendants of pid, each child followed by its own descendants.
void list_descendants(int pid, std::vector<int>& out);

// SIGCONT (resume) or SIGSTOP to every descendant of this process (never to
// this process itself).
void pause_descendants(bool resume);

// child_pid 0: SIGTERM to every descendant of this process. Otherwise
// SIGTERM to child_pid (only when it is a descendant), wait up to 10
// seconds for the direct children among the descendants to end (reaping
// them), and only if some remain, SIGTERM to all descendants, old and new.
void terminate_descendants(int child_pid);

// False only when signal 0 fails with ESRCH (one system call): a process
// of another user exists, and so does one that has ended but is not reaped
// yet (a zombie).
bool process_exists(int pid);

// process_exists, and not a zombie (state Z): the state is read from /proc
// only when the probe says the process exists. A process of another user is
// alive.
bool process_alive(int pid);

// The state letter of /proc/<pid>/stat (R, S, D, T, Z...); 0 when it
// cannot be read.
char process_run_state(int pid);

// SIGKILL; 0 also when the process no longer exists; E_KILL otherwise
// (including pids <= 0, which would reach a whole group).
int force_kill(int pid);

// Zeroes acc's times and sizes, then adds those of every record that is
// neither framework nor low priority nor a hypervisor service process.
void other_processes_totals(PROCESS_RECORD& acc, PROCESS_TABLE& table);

// Fields 14 + 15 of /proc/<pid>/stat in seconds; 0 when unreadable.
double stat_cpu_seconds(int pid);

// User + system seconds of this process; E_GETRUSAGE on failure.
int own_cpu_seconds(double& seconds);

// Blocking waitpid (retried on EINTR); the raw status, or -1 on failure.
int wait_for_exit(int pid);

// Exponentially decaying average of work per day with the given half life
// (seconds); see the implementation for the update rule.
void update_decay_average(double now, double start, double work, double half_life, double& avg,
                          double& avg_time);

// now_seconds() rounded down to a multiple of 86400.
double day_start_seconds();

// Standard normal numbers (Box-Muller over rand()); not thread safe.
double random_normal();

// Appends text unless an equal string is already in list.
void add_unique_string(const std::string& text, std::vector<std::string>& list);

// Nice value for a priority class: 1 -> 19, 2 -> 10, 4 -> -10, 5 -> -16,
// anything else 0.
int nice_for_priority(int priority_class);

#endif  // LIB_PROC_UTIL_H_
