/*
 * Checks the /proc parser, the process-tree sums and walks, the signalling and probing of
 * processes, and the numeric helpers. The parser and table tests use hand-built lines and records,
 * so their totals are exact. The tree tests fork real processes, which report their ids through
 * pipes once the tree stands. Signals and CPU times follow the scheduler, so states are polled
 * with a bound and times are compared as limits. Teardown kills what a fixture forked, so a test
 * that reaps a child itself must reset the stored id.
 */
#include "lib/proc_util.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "lib/clock.h"
#include "lib/error_codes.h"

namespace {

// A stat line with the fields this code reads set to recognisable values;
// the command goes between the parentheses as given.
std::string stat_line(int pid, const std::string& command, int ppid) {
  char buf[512];
  // Counting the state S as field 3, the faults are 7 + 3 (fields 10 and 12), the times 150 and 50
  // ticks (14 and 15), the priority 39 (18), the virtual size 8192000 bytes (23) and the resident
  // size 25 pages (24). Adding or dropping a number shifts all the later fields.
  snprintf(buf, sizeof(buf),
           "%d (%s) S %d 1 1 0 -1 4194560 7 0 3 0 150 50 0 0 39 19 1 0 "
           "12345 8192000 25 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 "
           "0 0 0 0 0 0\n",
           pid, command.c_str(), ppid);
  return buf;
}

TEST(ParseStatLineTest, ReadsFieldsAndAwkwardCommandNames) {
  // The names with parentheses show that the command runs from the first '(' to the last ')':
  // stopping at the first ')' would cut "a) b" to "a" and shift the fields.
  for (const char* command : {"bash", "a) b", "x) (y", ")", "with space", ""}) {
    PROCESS_RECORD rec;
    ASSERT_TRUE(parse_stat_line(stat_line(4242, command, 77).c_str(), rec)) << command;
    EXPECT_EQ(4242, rec.id) << command;
    EXPECT_STREQ(command, rec.command);
    EXPECT_EQ(77, rec.parent_id) << command;
    EXPECT_EQ(1.5, rec.user_time) << command;
    EXPECT_EQ(0.5, rec.kernel_time) << command;
    EXPECT_EQ(10, rec.page_fault_count) << command;
    EXPECT_EQ(8192000, rec.swap_size) << command;
    EXPECT_EQ(25.0 * sysconf(_SC_PAGESIZE), rec.working_set_size) << command;
    EXPECT_TRUE(rec.is_low_priority) << command;
    EXPECT_FALSE(rec.is_framework) << command;
  }
  PROCESS_RECORD rec;
  EXPECT_TRUE(parse_stat_line(stat_line(5, "myTaViXapp", 1).c_str(), rec));
  EXPECT_TRUE(rec.is_framework) << "\"tavix\" in any letter case";
  EXPECT_TRUE(parse_stat_line(stat_line(getpid(), "x", 1).c_str(), rec));
  EXPECT_TRUE(rec.is_framework) << "this program itself";

  // Saturated fault counters (seen by the fuzzer) must not overflow.
  std::string huge = stat_line(6, "h", 1);
  // strtoll clamps the first number to the largest long long, so adding 260 as an integer would
  // overflow. The parser sums in double and caps the result at INT_MAX.
  huge.replace(huge.find(" 7 0 3 "), 7, " 18446744073709551615 0 260 ");
  ASSERT_TRUE(parse_stat_line(huge.c_str(), rec)) << huge;
  EXPECT_EQ(INT_MAX, rec.page_fault_count);

  std::string full = stat_line(9, "c", 1);
  // In turn: too few fields, a pid that is not a number in an otherwise complete line, no
  // parentheses, and an empty line.
  for (const std::string& bad :
       {std::string("9 (c) S 1 1 1"), std::string("x9 (c)") + full.substr(full.find(')') + 1),
        std::string("9 c S 1"), std::string("")}) {
    EXPECT_FALSE(parse_stat_line(bad.c_str(), rec)) << bad;
  }
}

// Makes a record without reading /proc. Its children list stays empty until link_children runs on
// the table.
PROCESS_RECORD record(int id, int parent, double user, double kernel, double swap,
                      double working_set, const char* command = "w") {
  PROCESS_RECORD r;
  r.id = id;
  r.parent_id = parent;
  r.user_time = user;
  r.kernel_time = kernel;
  r.swap_size = swap;
  r.working_set_size = working_set;
  snprintf(r.command, sizeof(r.command), "%s", command);
  return r;
}

TEST(SumProcessTreeTest, AddsTimesAndTakesTheLargestDescendantSizes) {
  PROCESS_TABLE table;
  // The tree is 10 -> 11 -> 12, with 13 outside it. Times add up: 2 + 1 + 0.5 = 3.5. The swap size
  // starts at the root's 100 and rises to 300 at record 11, and 12's 200 changes nothing; the
  // working set stays at the root's 50, above both descendants.
  for (const PROCESS_RECORD& r :
       {record(10, 1, 1.5, 0.5, 100, 50), record(11, 10, 1.0, 0, 300, 20),
        record(12, 11, 0.25, 0.25, 200, 40), record(13, 1, 7, 7, 999, 999)}) {
    table.emplace(r.id, r);
  }
  // Must come before the sum, which follows the children lists. Parent 1 is not in the table, so
  // 10 and 13 are linked to nobody.
  link_children(table);
  EXPECT_EQ(std::vector<int>({11}), table.at(10).children);
  PROCESS_RECORD acc;
  sum_process_tree(table, acc, 10);
  EXPECT_DOUBLE_EQ(3.5, acc.user_time + acc.kernel_time);
  EXPECT_EQ(300, acc.swap_size);
  EXPECT_EQ(50, acc.working_set_size);
  EXPECT_TRUE(table.at(12).scanned && table.at(12).is_framework);
  EXPECT_FALSE(table.at(13).scanned);

  PROCESS_RECORD none;
  sum_process_tree(table, none, 99);
  EXPECT_EQ(0, none.user_time + none.kernel_time);
}

TEST(OtherProcessesTotalsTest, LeavesOutFrameworkLowPriorityAndHypervisor) {
  PROCESS_TABLE table;
  PROCESS_RECORD framework = record(2, 1, 100, 0, 0, 0);
  framework.is_framework = true;
  PROCESS_RECORD low = record(3, 1, 100, 0, 0, 0);
  low.is_low_priority = true;
  // The records to be left out carry 100 seconds each, so counting one by mistake would show at
  // once in the expected 1 + 10 = 11.
  for (const PROCESS_RECORD& r :
       {framework, low, record(4, 1, 100, 0, 0, 0, "VBoxSVC"),
        record(5, 1, 100, 0, 0, 0, "VBoxXPCOMIPCD"), record(6, 1, 1, 2, 3, 4, "x"),
        record(7, 1, 10, 20, 30, 40, "y")}) {
    table.emplace(r.id, r);
  }
  // Starts from non-zero totals to show that they are cleared first: otherwise the user time would
  // be 16 instead of 11.
  PROCESS_RECORD acc = record(0, 0, 5, 5, 5, 5);
  other_processes_totals(acc, table);
  EXPECT_EQ(11, acc.user_time);
  EXPECT_EQ(22, acc.kernel_time);
  EXPECT_EQ(33, acc.swap_size);
  EXPECT_EQ(44, acc.working_set_size);
}

// CPU time of the calling process in nanosecond steps, finer than the clock ticks of /proc, so the
// burn loops can stop at a set amount.
double own_process_cpu() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Reads the state letter without the library's process_run_state, so that the tests do not check
// that code against itself. Gives 0 once the process is gone.
char process_state(int pid) {
  char path[64], line[1024];
  snprintf(path, sizeof(path), "/proc/%d/stat", pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  size_t n = fread(line, 1, sizeof(line) - 1, f);
  fclose(f);
  line[n] = '\0';
  const char* close = strrchr(line, ')');
  return close && close[1] ? close[2] : 0;
}

// Waits (bounded) until pid's state satisfies `want`.
template <typename F>
bool state_becomes(int pid, F want) {
  // 500 tries 10 ms apart, so about 5 seconds before giving up.
  for (int i = 0; i < 500; i++) {
    if (want(process_state(pid))) return true;
    usleep(10000);
  }
  return false;
}

// waitpid that gives up (false) after about 10 seconds, so that a fault
// fails the test instead of hanging it.
bool reaped_within_bound(int pid, int& status) {
  for (int i = 0; i < 1000; i++) {
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    usleep(10000);
  }
  return false;
}

// This process -> child "a) b" (burns ~0.3 s of CPU first) -> grandchild.
// Both wait until the fixture closes `hold_`.
class ProcessTreeTest : public ::testing::Test {
 protected:
  // The grandchild sends its pid through `ready_`, and the read at the end blocks until it
  // arrives. As the child burns its CPU time before it forks, a successful read also means that
  // this time has been spent.
  void SetUp() override {
    ASSERT_EQ(0, pipe(hold_));
    ASSERT_EQ(0, pipe(ready_));
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      // The child must drop its copy of the write end, which the grandchild would inherit too:
      // while any copy is open, the reads on `hold_` never see end of file.
      close(hold_[1]);
      // Sets the name that /proc shows between the parentheses of the stat line.
      prctl(PR_SET_NAME, "a) b", 0, 0, 0);
      const double start = own_process_cpu();
      volatile double sink = 0;
      while (own_process_cpu() - start < 0.3) sink = sink + 1;
      int grandchild = fork();
      if (grandchild == 0) {
        int g = getpid();
        (void)!write(ready_[1], &g, sizeof(g));
        char c;
        (void)!read(hold_[0], &c, 1);
        _exit(0);
      }
      char c;
      (void)!read(hold_[0], &c, 1);
      waitpid(grandchild, nullptr, 0);
      _exit(0);
    }
    close(ready_[1]);
    close(hold_[0]);
    ASSERT_EQ(static_cast<ssize_t>(sizeof(grandchild_)),
              read(ready_[0], &grandchild_, sizeof(grandchild_)));
  }
  void TearDown() override {
    // Closing the last write end gives both blocked reads end of file, so the processes can leave
    // by themselves before the kills below.
    if (hold_[1] >= 0) close(hold_[1]);
    close(ready_[0]);
    if (grandchild_ > 0) kill(grandchild_, SIGKILL);
    // The check matters: kill() with -1 would reach every process this user may signal. Tests that
    // have reaped the child store -1 here, since its pid may already belong to another process.
    if (child_ > 0) {
      kill(child_, SIGCONT);
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
  }
  int hold_[2] = {-1, -1};
  int ready_[2] = {-1, -1};
  int child_ = -1;
  int grandchild_ = -1;
};

TEST_F(ProcessTreeTest, TableAndTreeTimeIncludeChildWithParenInName) {
  PROCESS_TABLE table;
  ASSERT_EQ(0, procinfo_setup(table));
  ASSERT_EQ(1u, table.count(child_)) << "a command holding ')' must be read";
  EXPECT_STREQ("a) b", table.at(child_).command);
  EXPECT_EQ(getpid(), table.at(child_).parent_id);
  EXPECT_EQ(std::vector<int>({grandchild_}), table.at(child_).children);

  const double child_time = stat_cpu_seconds(child_);
  const double own_time = stat_cpu_seconds(getpid());
  EXPECT_GE(child_time, 0.2);
  // Times only grow, so the later tree sum holds at least both earlier ones.
  EXPECT_GE(tree_cpu_seconds(getpid()), own_time + child_time - 1e-9);
  EXPECT_GE(tree_cpu_seconds(child_), child_time - 1e-9);
  // This id lies above the largest pid Linux can assign, so it cannot name a real process.
  EXPECT_EQ(0, tree_cpu_seconds(0x7ffffff0));
  EXPECT_EQ(0, stat_cpu_seconds(0x7ffffff0));
}

TEST_F(ProcessTreeTest, DescendantsAreListedDepthFirstAndPaused) {
  // A second child: depth first puts the grandchild right after its parent,
  // before or after this sibling as the ids order the two children.
  const pid_t sibling = fork();
  ASSERT_GE(sibling, 0);
  if (sibling == 0) {
    pause();
    _exit(0);
  }
  std::vector<int> ids;
  list_descendants(getpid(), ids);
  kill(sibling, SIGKILL);
  waitpid(sibling, nullptr, 0);
  // Children come in ascending id order, and pids can wrap around. With child 100, grandchild 101
  // and sibling 102 the list is 100, 101, 102; with sibling 50 it is 50, 100, 101.
  const std::vector<int> expected = child_ < sibling
                                        ? std::vector<int>({child_, grandchild_, sibling})
                                        : std::vector<int>({sibling, child_, grandchild_});
  EXPECT_EQ(expected, ids);
  // `ids` still holds the earlier list, so this also shows that the output is cleared when the pid
  // is unknown.
  list_descendants(0x7ffffff0, ids);
  EXPECT_TRUE(ids.empty());

  auto stopped = [](char s) { return s == 'T'; };
  // State 0 means that the process could not be read, so a vanished process does not pass as
  // resumed.
  auto running = [](char s) { return s != 'T' && s != 0; };
  pause_descendants(false);
  EXPECT_TRUE(state_becomes(child_, stopped));
  EXPECT_TRUE(state_becomes(grandchild_, stopped));
  EXPECT_NE('T', process_state(getpid()));
  pause_descendants(true);
  EXPECT_TRUE(state_becomes(child_, running));
  EXPECT_TRUE(state_becomes(grandchild_, running));
}

TEST_F(ProcessTreeTest, TerminateAllDescendants) {
  // With 0 the call returns right after sending the signals and reaps nothing, which leaves the
  // exit status for the test to collect.
  terminate_descendants(0);
  int status = 0;
  ASSERT_TRUE(reaped_within_bound(child_, status));
  child_ = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // The orphaned grandchild may linger as a zombie where nothing reaps.
  EXPECT_TRUE(state_becomes(grandchild_, [](char s) { return s == 0 || s == 'Z'; }));
}

TEST_F(ProcessTreeTest, TerminateOneChildReapsItAndSparesTheRestWhenItEnds) {
  // The call polls until none of the listed ids can be waited for. It reaps the child on the way,
  // and the grandchild was never a direct child of this process, so the wait ends early and the
  // SIGTERM to all descendants is not sent.
  terminate_descendants(child_);
  EXPECT_EQ(-1, waitpid(child_, nullptr, WNOHANG)) << "already reaped";
  child_ = -1;
  EXPECT_TRUE(process_alive(grandchild_));
  EXPECT_NE('Z', process_state(grandchild_));
}

// Spins until killed, or for at most a minute should the test die first.
[[noreturn]] void busy_forever() {
  // fork() does not pass on a pending alarm, so each spinner has to set its own; the one set in A
  // covers A alone.
  alarm(60);
  // volatile forces a real load and store on each pass, so the loop cannot be optimised away.
  volatile double sink = 0;
  for (;;) sink = sink + 1;
}

// This process -> A (idle). A's second thread starts B; A's main thread
// starts C, which starts D. B, C and D spin, so their times grow all along.
class BusyTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int ids[2];
    ASSERT_EQ(0, pipe(ids));
    a_ = fork();
    ASSERT_GE(a_, 0);
    if (a_ == 0) {
      alarm(60);
      close(ids[0]);
      int b = -1;
      // A child started by a thread other than the first one is listed
      // under that thread's task.
      std::thread starter([&] {
        b = fork();
        if (b == 0) busy_forever();
      });
      // `b` is written by the other thread, so it may be read only after the join.
      starter.join();
      int cd[2];
      if (pipe(cd) != 0) _exit(1);
      int c = fork();
      if (c == 0) {
        // Only C learns D's id from this fork, so it passes the id to A through `cd`, and A's read
        // waits until D exists.
        int d = fork();
        if (d == 0) busy_forever();
        (void)!write(cd[1], &d, sizeof(d));
        busy_forever();
      }
      int d = -1;
      (void)!read(cd[0], &d, sizeof(d));
      // The order fixes the indexes used by the test: busy_[0] is B, busy_[1] is C and busy_[2] is
      // D.
      const int tree[3] = {b, c, d};
      (void)!write(ids[1], tree, sizeof(tree));
      pause();
      _exit(0);
    }
    close(ids[1]);
    ASSERT_EQ(static_cast<ssize_t>(sizeof(busy_)), read(ids[0], busy_, sizeof(busy_)));
    close(ids[0]);
  }
  void TearDown() override {
    // The spinners are not children of the test process, so it can kill them but not wait for
    // them; only A is reaped here.
    for (int id : busy_) {
      if (id > 0) kill(id, SIGKILL);
    }
    if (a_ > 0) {
      kill(a_, SIGKILL);
      waitpid(a_, nullptr, 0);
    }
  }
  int a_ = -1;
  int busy_[3] = {-1, -1, -1};
};

TEST_F(BusyTreeTest, TreeWalkAgreesWithTheFullScan) {
  double fast = -1;
  // A first call only to learn whether the kernel offers the children files; its sum is not used.
  if (!tree_cpu_seconds_from_children(getpid(), fast)) {
    GTEST_SKIP() << "this kernel does not list children in /proc";
  }
  // Each spinner has run a while, so that leaving one out would show.
  for (int id : busy_) {
    // Up to 3000 waits of 10 ms, so 30 seconds for each process on a busy host.
    for (int i = 0; i < 3000 && stat_cpu_seconds(id) < 0.2; i++) usleep(10000);
    ASSERT_GE(stat_cpu_seconds(id), 0.2) << "process " << id << " did not get to run in 30 s";
  }
  double before = 0;
  for (int id : busy_) before += stat_cpu_seconds(id);
  // Times only grow while the tree lives: the walk's sum lies between two
  // full scans taken around it.
  const double full_before = tree_cpu_seconds_full_scan(a_);
  // The order of these readings is the test: each later one may only be equal or larger. The 1e-9
  // slack allows for rounding when the same times are added in a different order.
  ASSERT_TRUE(tree_cpu_seconds_from_children(a_, fast));
  const double by_default = tree_cpu_seconds(a_);
  const double full_after = tree_cpu_seconds_full_scan(a_);
  EXPECT_GE(full_before, before - 1e-9);
  EXPECT_GE(fast, full_before - 1e-9);
  EXPECT_LE(fast, by_default + 1e-9);
  EXPECT_LE(by_default, full_after + 1e-9);

  // A subtree alone, a leaf, and a process that does not exist.
  const double c_before = tree_cpu_seconds_full_scan(busy_[1]);
  ASSERT_TRUE(tree_cpu_seconds_from_children(busy_[1], fast));
  EXPECT_GE(fast, c_before - 1e-9);
  EXPECT_LE(fast, tree_cpu_seconds_full_scan(busy_[1]) + 1e-9);
  // Strictly less, because A's total also holds B's time, at least 0.2 s by now.
  EXPECT_LT(fast, tree_cpu_seconds_full_scan(a_)) << "B is not below C";
  ASSERT_TRUE(tree_cpu_seconds_from_children(busy_[2], fast));
  EXPECT_LE(fast, stat_cpu_seconds(busy_[2]) + 1e-9);
  // An unreadable process is skipped rather than reported as a failure: the walk returns true and
  // resets `fast` to 0.
  ASSERT_TRUE(tree_cpu_seconds_from_children(0x7ffffff0, fast));
  EXPECT_EQ(0, fast);
  EXPECT_EQ(0, tree_cpu_seconds_full_scan(0x7ffffff0));
}

TEST(ProcessProbeTest, AliveAndForceKill) {
  EXPECT_TRUE(process_alive(getpid()));
  pid_t sleeper = fork();
  if (sleeper == 0) {
    pause();
    _exit(0);
  }
  EXPECT_TRUE(process_alive(sleeper));
  EXPECT_EQ(0, force_kill(sleeper));
  int status = 0;
  ASSERT_TRUE(reaped_within_bound(sleeper, status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(process_alive(sleeper));
  // The pid has been reaped, so kill() fails with ESRCH, which force_kill counts as success.
  EXPECT_EQ(0, force_kill(sleeper)) << "a process that is gone";

  // Ended but not reaped: a zombie answers signal 0, yet is not alive.
  pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  ASSERT_TRUE(state_becomes(zombie, [](char s) { return s == 'Z'; }));
  EXPECT_EQ('Z', process_run_state(zombie));
  // The probe alone still succeeds here, so the false below can only come from the state letter.
  EXPECT_EQ(0, kill(zombie, 0));
  EXPECT_FALSE(process_alive(zombie));
  ASSERT_EQ(zombie, waitpid(zombie, &status, 0));
  EXPECT_FALSE(process_alive(zombie));

  // A stopped process is alive.
  pid_t stopped = fork();
  if (stopped == 0) {
    raise(SIGSTOP);
    _exit(0);
  }
  ASSERT_TRUE(state_becomes(stopped, [](char s) { return s == 'T'; }));
  EXPECT_TRUE(process_alive(stopped));
  kill(stopped, SIGKILL);
  waitpid(stopped, &status, 0);

  // A process of another user is alive although it may not be signalled.
  pid_t probe = fork();
  if (probe == 0) {
    // Root may signal any process, so the child first changes to another user id; kill() on
    // process 1 then fails with EPERM, the case under test. Exit code 2 tells a failed setuid from
    // a wrong answer, which is 1.
    if (getuid() == 0 && setuid(65534) != 0) _exit(2);
    _exit(process_alive(1) ? 0 : 1);
  }
  ASSERT_EQ(probe, waitpid(probe, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// The bare probe: signal 0 alone, so an ended but unreaped process still
// exists; only a reaped one (ESRCH) does not.
TEST(ProcessProbeTest, ExistsIsSignalZeroAlone) {
  EXPECT_TRUE(process_exists(getpid()));
  EXPECT_FALSE(process_exists(0));
  EXPECT_FALSE(process_exists(-1));
  pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  // Without this wait the next check could pass merely because the child had not ended yet.
  ASSERT_TRUE(state_becomes(zombie, [](char s) { return s == 'Z'; }));
  EXPECT_TRUE(process_exists(zombie));
  int status = 0;
  ASSERT_EQ(zombie, waitpid(zombie, &status, 0));
  EXPECT_FALSE(process_exists(zombie));
  // Another user's process exists although it may not be signalled.
  pid_t probe = fork();
  if (probe == 0) {
    if (getuid() == 0 && setuid(65534) != 0) _exit(2);
    _exit(process_exists(1) ? 0 : 1);
  }
  ASSERT_EQ(probe, waitpid(probe, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(HostUtilTest, NicePrioritiesUniqueStringsNormalNumbers) {
  // Pairs of priority class and nice value; 3, 0 and 6 take the default of 0.
  static const int nice_cases[][2] = {{1, 19}, {2, 10}, {3, 0}, {4, -10}, {5, -16}, {0, 0}, {6, 0}};
  for (const auto& c : nice_cases) EXPECT_EQ(c[1], nice_for_priority(c[0])) << c[0];

  std::vector<std::string> list;
  for (const char* s : {"a", "b", "a", "c", "b"}) add_unique_string(s, list);
  EXPECT_EQ(std::vector<std::string>({"a", "b", "c"}), list);

  // A fixed seed repeats the same sequence on each run. For 20000 samples the standard error is
  // about 0.007 for the mean and 0.01 for the mean square, so 0.05 leaves ample room.
  srand(1);
  double sum = 0, squares = 0;
  const int n = 20000;
  for (int i = 0; i < n; i++) {
    double x = random_normal();
    ASSERT_TRUE(std::isfinite(x));
    sum += x;
    squares += x * x;
  }
  EXPECT_NEAR(0, sum / n, 0.05);
  EXPECT_NEAR(1, squares / n, 0.05);

  double day = day_start_seconds();
  EXPECT_EQ(0, std::fmod(day, 86400));
  EXPECT_LE(day, now_seconds());
  EXPECT_GT(day + 86400, now_seconds());
}

TEST(HostUtilTest, DecayAverageOfWorkPerDay) {
  const double day = 86400;
  // The old average keeps the weight 2^(-elapsed / half_life), and the new rate, work per day,
  // gets the rest. After one half life: 8 / 2 + 4 / 2 = 6. After two: 8 / 4 + 0.75 * (6 / 2) =
  // 4.25. With no time elapsed the rate would divide by zero, so the limit applies: work * ln 2 /
  // half life in days, which is 3 * ln 2 for one day and 1.5 * ln 2 for two.
  static const struct {
    const char* name;
    double now, start, work, half_life, avg, avg_time, expected_avg;
  } cases[] = {
      {"first sample: work over the days since start", 2 * day, 0, 10, day, 0, 0, 5},
      {"first sample without work keeps the average", 2 * day, 0, 0, day, 7, 0, 7},
      {"one half life later: half old, half new rate", 1000 + day, 0, 4, day, 8, 1000, 6},
      {"two half lives later", 1000 + 2 * day, 0, 6, day, 8, 1000, 2 + 0.75 * 3},
      {"no time passed: the limit form", 1000, 0, 3, day, 8, 1000, 8 + 3 * M_LN2},
      {"clock went back: as if no time passed", 500, 0, 3, 2 * day, 8, 1000, 8 + 1.5 * M_LN2},
  };
  for (const auto& c : cases) {
    double avg = c.avg, avg_time = c.avg_time;
    update_decay_average(c.now, c.start, c.work, c.half_life, avg, avg_time);
    EXPECT_NEAR(c.expected_avg, avg, 1e-9) << c.name;
    // The stored time follows `now` even when the clock went back, here from 1000 to 500.
    EXPECT_EQ(c.now, avg_time) << c.name;
  }
}

TEST(HostUtilTest, OwnCpuSecondsGrows) {
  double before = 0, after = 0;
  ASSERT_EQ(0, own_cpu_seconds(before));
  volatile double sink = 0;
  // Burns 50 ms of CPU time rather than sleeping, since sleeping would add almost nothing to the
  // second reading.
  const double start = own_process_cpu();
  while (own_process_cpu() - start < 0.05) sink = sink + 1;
  ASSERT_EQ(0, own_cpu_seconds(after));
  EXPECT_GT(after, before);
}

}  // namespace
