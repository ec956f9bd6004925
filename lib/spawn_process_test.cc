/*
 * Starts real child processes and checks what they inherit, what they print and how failures come
 * back. Several tests run this same binary as the child: GK_LIB_CHILD_CASE is set around the
 * spawn, and in the child a namespace-scope initializer then runs describe_child and exits. Its
 * report, lines of "key:value" followed by the raw arguments, comes back through a pipe or a file
 * and is picked apart by field. The tests change state of the whole process, such as PATH, the
 * signal mask and the current directory, and put it back before the next test relies on it.
 */
#include "lib/spawn_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "lib/error_codes.h"
#include "lib/lib_test_util.h"

namespace {

// The link text names what the descriptor refers to. readlink adds no terminator, so the string is
// built from the returned length.
std::string fd_target(int fd) {
  char path[64], target[4096];
  snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(path, target, sizeof(target) - 1);
  return n < 0 ? "?" : std::string(target, static_cast<size_t>(n));
}

// The keys passed in include the colon and the tab, so what remains of the line is the bare value.
std::string status_line(const char* key) {
  std::istringstream in(lib_test::read_file("/proc/self/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, strlen(key), key) == 0) return line.substr(strlen(key));
  }
  return "";
}

// The spawned helper: describes what it was given, on standard output,
// with one line on standard error, and exits 0. The arguments come last,
// as the raw NUL-separated bytes of /proc/self/cmdline.
int describe_child() {
  // Return codes 1 to 4 become the exit status and tell which step failed.
  std::string out = "fds:";
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 1;
  while (struct dirent* e = readdir(d)) {
    // Skips "." and ".." as well as the descriptor opendir itself opened, which would otherwise
    // look like an inherited one.
    if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d)) continue;
    out += std::string(e->d_name) + "=" + fd_target(atoi(e->d_name)) + ";";
  }
  closedir(d);
  char cwd[4096];
  out += "\ncwd:" + std::string(getcwd(cwd, sizeof(cwd)) ? cwd : "?");
  out += "\nsigblk:" + status_line("SigBlk:\t");
  out += "\nsigign:" + status_line("SigIgn:\t");
  out += "\n";
  if (write(1, out.data(), out.size()) < 0) return 2;
  if (write(2, "to stderr\n", 10) != 10) return 3;
  std::string args = "argv:" + lib_test::read_file("/proc/self/cmdline");
  if (write(1, args.data(), args.size()) < 0) return 4;
  return 0;
}

// Initialized before main, so the child leaves before any test can run in it. _exit ends it
// without exit handlers or a stdio flush; the "true" after the comma only gives the expression its
// type. In an ordinary run the value is false and nothing happens.
const bool kDescribeHook =
    lib_test::child_case_requested("describe") ? (_exit(describe_child()), true) : false;

// The path is absolute, so it still names this binary after the child has changed directory.
std::string own_executable() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Everything the child writes to the pipe, until it closes it.
std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// The value after "key:" on its own line of the helper's output.
std::string field(const std::string& text, const std::string& key) {
  // A key on a later line is found with its preceding newline, which at++ then steps over; the
  // first line has none and is compared at position 0. With "fds:x\ncwd:/t" and "cwd", find gives
  // 5, at becomes 6, and adding 4 for "cwd:" lands on "/t". On a last line without newline the
  // length is huge and substr cuts it to the end.
  size_t at = text.find("\n" + key + ":");
  if (at == std::string::npos && text.compare(0, key.size() + 1, key + ":") == 0)
    at = 0;
  else if (at != std::string::npos)
    at++;
  if (at == std::string::npos) return "<missing>";
  at += key.size() + 1;
  return text.substr(at, text.find('\n', at) - at);
}

// Runs the describe helper as `argv` (argv[0] is replaced by the program
// path unless search_path is set) and returns its output; status gets the
// raw wait status.
std::string run_describe(std::vector<std::string> argv, SPAWN_OPTIONS options, int& status) {
  (void)kDescribeHook;
  options.capture_output = true;
  // The child takes its environment from this process, so the variable must be set before the
  // spawn. It is removed straight after, so that later children are not turned into the helper.
  setenv("GK_LIB_CHILD_CASE", "describe", 1);
  SPAWNED_CHILD child;
  int err = 0;
  int rc = spawn_process(argv, options, child, err);
  unsetenv("GK_LIB_CHILD_CASE");
  // On a failed spawn the status stays -1, for which WIFEXITED is false, so the callers' checks
  // fail and print the returned text.
  status = -1;
  if (rc != 0) return "spawn failed: " + std::to_string(rc) + " errno " + std::to_string(err);
  // Read to the end before waiting: a child with more output than the pipe holds would block in
  // write and never exit.
  std::string text = read_all(child.output_fd);
  close(child.output_fd);
  status = wait_child(child.pid);
  return text;
}

int open_descriptor_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

// waitpid fails with ECHILD only when there is no child at all, running or exited. With WNOHANG a
// running child gives 0 instead, which also counts as unreaped here.
bool has_unreaped_child() {
  int status;
  return !(waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD);
}

TEST(SpawnProcessTest, ArgumentsUntouchedNullInputJoinedOutputNothingInherited) {
  lib_test::TempDir t;
  // Leak candidates: descriptors without close-on-exec, a blocked signal
  // and an ignored one.
  int stray = open("/dev/null", O_RDONLY);
  int stray_pipe[2];
  ASSERT_EQ(0, pipe(stray_pipe));
  // A blocked signal and an ignored one both survive fork and exec, unlike a handler, which exec
  // resets. The child therefore has them unless the spawn code undoes them.
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  struct sigaction ignore, old_pipe;
  memset(&ignore, 0, sizeof(ignore));
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);

  // A shell would split, expand or execute parts of this text, and the touch commands would leave
  // files in the child's directory.
  const std::string tricky =
      "two words 'single' \"double\" $(touch made) `touch made2` ; |\nline2\t*";
  const std::vector<std::string> argv = {own_executable(), tricky, "", "-x"};
  SPAWN_OPTIONS options;
  options.dir = t.path();
  int status = 0;
  std::string text = run_describe(argv, options, status);

  // Restored before the first assertion, because a failing ASSERT returns from the test and would
  // leave the mask and SIGPIPE changed for the tests after it.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  close(stray);
  close(stray_pipe[0]);
  close(stray_pipe[1]);

  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  std::string expected_args = "argv:";
  // The kernel ends each argument with a NUL, so the empty argument shows up as one lone NUL. The
  // comparison runs to the end of the output and would also catch an extra argument.
  for (const std::string& a : argv) expected_args += a + '\0';
  ASSERT_NE(std::string::npos, text.find("argv:")) << text;
  EXPECT_EQ(expected_args, text.substr(text.find("argv:")));
  EXPECT_NE(0, access((t / "made").c_str(), F_OK)) << "no shell ran";
  EXPECT_EQ(t.path(), field(text, "cwd"));

  // Exactly 0, 1 and 2: /dev/null, and one pipe for both outputs.
  const std::string fds = field(text, "fds");
  std::vector<std::string> entries;
  std::istringstream list(fds);
  for (std::string e; std::getline(list, e, ';');) entries.push_back(e);
  ASSERT_EQ(3u, entries.size()) << fds;
  EXPECT_EQ("0=/dev/null", entries[0]);
  EXPECT_EQ(0u, entries[1].find("1=pipe:[")) << fds;
  // Dropping "1=" and "2=" leaves the link targets. A pipe's target holds its inode number, so
  // equal text means the same pipe.
  EXPECT_EQ(entries[1].substr(2), entries[2].substr(2)) << fds;
  EXPECT_NE(std::string::npos, text.find("to stderr\n"));

  EXPECT_EQ("0000000000000000", field(text, "sigblk"));
  // SigIgn is a hexadecimal mask in which signal n is bit n-1: SIGPIPE, 13 on Linux, is bit 12, or
  // 0x1000.
  unsigned long long ignored = strtoull(field(text, "sigign").c_str(), nullptr, 16);
  EXPECT_EQ(0u, ignored & (1ull << (SIGPIPE - 1))) << "SIGPIPE back to default";
}

TEST(SpawnProcessTest, ExecFailureReportsErrnoAndLeavesNothingBehind) {
  lib_test::TempDir t;
  const std::string plain = t / "plain";
  ASSERT_TRUE(lib_test::write_file(plain, "#!/bin/sh\n"));
  // With no execute bit set, exec is refused with EACCES even for root, so the case does not
  // depend on the user.
  chmod(plain.c_str(), 0644);
  ASSERT_EQ(0, mkdir((t / "bin").c_str(), 0755));
  // The name is present on PATH but leads to a file that cannot be executed, which must give
  // EACCES and not the ENOENT of a name that is absent.
  ASSERT_EQ(0, symlink(plain.c_str(), (t / "bin/only_plain").c_str()));
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (t / "bin").c_str(), 1);

  static const struct {
    const char* name;
    const char* program;  // relative to the temporary directory unless absolute
    const char* dir;
    bool search;
    int error;
  } cases[] = {
      {"missing program", "/no/such/program", "", false, ENOENT},
      {"file without execute permission", "plain", "", false, EACCES},
      {"directory", "bin", "", false, EACCES},
      {"missing directory", "/bin/true", "/no/such/dir", false, ENOENT},
      {"not on PATH", "no_such_program_anywhere", "", true, ENOENT},
      {"on PATH but not executable", "only_plain", "", true, EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string program = c.program;
    if (program[0] != '/' && !c.search) program = t / program;
    SPAWN_OPTIONS options;
    options.dir = c.dir;
    options.search_path = c.search;
    options.capture_output = true;
    const int before = open_descriptor_count();
    // New for each case, so the checks for -1 below cannot be met or spoiled by values from an
    // earlier spawn.
    SPAWNED_CHILD child;
    int err = 0;
    EXPECT_EQ(E_EXEC, spawn_process({program, "x"}, options, child, err));
    EXPECT_EQ(c.error, err) << strerror(err);
    EXPECT_EQ(-1, child.pid);
    EXPECT_EQ(-1, child.output_fd);
    EXPECT_EQ(before, open_descriptor_count()) << "a descriptor was left open";
    EXPECT_FALSE(has_unreaped_child()) << "the failed child was not reaped";
  }
  setenv("PATH", old_path.c_str(), 1);

  SPAWNED_CHILD child;
  int err = 0;
  EXPECT_EQ(E_EXEC, spawn_process({}, SPAWN_OPTIONS(), child, err));
  SPAWN_OPTIONS unwritable;
  unwritable.output_file = t / "no/dir/out";
  EXPECT_EQ(E_EXEC, spawn_process({"/bin/true"}, unwritable, child, err));
  EXPECT_EQ(ENOENT, err);
}

TEST(SpawnProcessTest, SearchesPathInOrderAndNeverTheCurrentDirectory) {
  lib_test::TempDir t;
  ASSERT_EQ(0, mkdir((t / "a").c_str(), 0755));
  ASSERT_EQ(0, mkdir((t / "b").c_str(), 0755));
  // This entry comes first on PATH but is not executable, so the search has to pass over it and go
  // on to b.
  ASSERT_TRUE(lib_test::write_file(t / "a/gk_probe", "not executable"));
  chmod((t / "a/gk_probe").c_str(), 0644);
  ASSERT_EQ(0, symlink(own_executable().c_str(), (t / "b/gk_probe").c_str()));
  const char* saved = getenv("PATH");
  const std::string old_path = saved ? saved : "";

  setenv("PATH", (t / "a:" + t.path() + "/b").c_str(), 1);
  EXPECT_EQ(t / "b/gk_probe", find_on_path("gk_probe"));
  EXPECT_EQ("", find_on_path("no_such_program_anywhere"));
  EXPECT_EQ("./gk_probe", find_on_path("./gk_probe")) << "a name with '/' is not searched";
  SPAWN_OPTIONS options;
  options.search_path = true;
  int status = 0;
  std::string text = run_describe({"gk_probe", "arg"}, options, status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  // The length is given because the text holds NULs, at which a plain string literal would be cut:
  // 5 for "argv:", 8 and 1 for "gk_probe" and its NUL, 3 and 1 for "arg", 18 in all.
  EXPECT_NE(std::string::npos, text.find(std::string("argv:gk_probe\0arg\0", 18)))
      << "argv[0] is passed as given";

  // Without PATH the current directory is not searched.
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
  // This directory holds an executable gk_probe, so a search that fell back to the current
  // directory would find it.
  ASSERT_EQ(0, chdir((t / "b").c_str()));
  unsetenv("PATH");
  EXPECT_EQ("", find_on_path("gk_probe"));
  EXPECT_NE("", find_on_path("true")) << "/bin or /usr/bin";
  ASSERT_EQ(0, chdir(cwd));
  if (saved) setenv("PATH", old_path.c_str(), 1);
}

TEST(SpawnProcessTest, OutputFileProcessGroupAndWait) {
  lib_test::TempDir t;
  const std::string out = t / "out.txt";
  ASSERT_TRUE(lib_test::write_file(out, "old\n"));
  SPAWN_OPTIONS options;
  options.output_file = out;
  setenv("GK_LIB_CHILD_CASE", "describe", 1);
  SPAWNED_CHILD child;
  int err = 0;
  int rc = spawn_process({own_executable()}, options, child, err);
  unsetenv("GK_LIB_CHILD_CASE");
  ASSERT_EQ(0, rc) << strerror(err);
  EXPECT_EQ(-1, child.output_fd);
  // The file is read after the child has ended, when its whole output is there.
  int status = wait_child(child.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string text = lib_test::read_file(out);
  // Position 0 means the file still starts with its old line, so the child appended to it and did
  // not truncate it.
  EXPECT_EQ(0u, text.find("old\nfds:0=/dev/null;1=" + out + ";2=" + out + ";\n")) << text;
  EXPECT_NE(std::string::npos, text.find("to stderr\n"));

  SPAWN_OPTIONS group;
  group.new_process_group = true;
  ASSERT_EQ(0, spawn_process({"/bin/sleep", "30"}, group, child, err));
  EXPECT_EQ(child.pid, getpgid(child.pid));
  // A negative pid signals the whole group. This succeeds only if the group already exists when
  // spawn_process returns.
  EXPECT_EQ(0, kill(-child.pid, SIGKILL)) << "the group can be signalled at once";
  status = wait_child(child.pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(-1, wait_child(child.pid)) << "already reaped";

  // A session of its own: the child leads it (and its group) from the
  // moment spawn_process returns, outside this program's session.
  SPAWN_OPTIONS session;
  session.new_session = true;
  ASSERT_EQ(0, spawn_process({"/bin/sleep", "30"}, session, child, err));
  EXPECT_EQ(child.pid, getsid(child.pid));
  EXPECT_NE(getsid(0), getsid(child.pid));
  EXPECT_EQ(child.pid, getpgid(child.pid));
  EXPECT_EQ(0, kill(child.pid, SIGKILL));
  wait_child(child.pid);
}

// A caller started without standard descriptors gets 0, 1 and 2 back from
// pipe and open: the child must still end up with /dev/null and the pipe.
// Runs in a forked process, which may close its own 0, 1 and 2; its exit
// status says what went wrong.
int spawn_without_standard_descriptors() {
  close(0);
  close(1);
  close(2);
  SPAWN_OPTIONS options;
  options.capture_output = true;
  setenv("GK_LIB_CHILD_CASE", "describe", 1);
  SPAWNED_CHILD child;
  int err = 0;
  // The result codes 1 to 5 stand in for messages, since this process has closed its own standard
  // output and error.
  if (spawn_process({own_executable()}, options, child, err) != 0) return 1;
  std::string text = read_all(child.output_fd);
  int status = wait_child(child.pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 2;
  const std::string fds = field(text, "fds");
  // Twenty characters: 12 for "0=/dev/null;" and 8 for "1=pipe:[". The inode number after them
  // varies.
  if (fds.compare(0, 20, "0=/dev/null;1=pipe:[") != 0) return 3;
  if (text.find("to stderr\n") == std::string::npos) return 4;
  if (spawn_process({"/no/such/program"}, options, child, err) != E_EXEC || err != ENOENT) return 5;
  return 0;
}

TEST(SpawnProcessTest, CallerWithoutStandardDescriptors) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // _exit keeps the forked copy from going on with the remaining tests and from flushing its copy
  // of the stdio buffers.
  if (pid == 0) _exit(spawn_without_standard_descriptors());
  int status = wait_child(pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// The children of this process, from the kernel's per-thread lists.
std::vector<int> own_children() {
  std::vector<int> ids;
  DIR* d = opendir("/proc/self/task");
  if (!d) return ids;
  // A child is listed under the thread that started it, so the lists of all threads are read, not
  // just the main thread's.
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::istringstream in(
        lib_test::read_file(std::string("/proc/self/task/") + e->d_name + "/children"));
    for (int id; in >> id;) ids.push_back(id);
  }
  closedir(d);
  return ids;
}

// Another thread holds the stdio locks while a child is started, failing
// and succeeding: a child that used stdio before exec would wait for those
// locks for ever (its copy of them has no owner to release them).
TEST(SpawnProcessTest, SafeWhileAnotherThreadHoldsTheStdioLocks) {
  flockfile(stdout);
  flockfile(stderr);
  std::atomic<bool> done{false};
  // These starting values fail the checks at the end if the starter never gets to set them.
  int failed_rc = 0, failed_err = 0, ok_rc = -1, ok_status = -1;
  std::thread starter([&] {
    SPAWNED_CHILD child;
    failed_rc = spawn_process({"/no/such/program"}, SPAWN_OPTIONS(), child, failed_err);
    ok_rc = spawn_process({"/bin/true"}, SPAWN_OPTIONS(), child, failed_err);
    if (ok_rc == 0) ok_status = wait_child(child.pid);
    done = true;
  });
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // Polls about every 10 ms. Whole seconds are compared, so the limit lies between 29 and 30
  // seconds: a start at 5.9 gives up at 35.0.
  do {
    usleep(10000);
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while (!done && now.tv_sec - start.tv_sec < 30);
  // Taken before the kill below: once the stuck child is gone the starter can finish and set done,
  // which would hide the hang.
  const bool finished = done;
  // A stuck child would keep the starter waiting: end it so the test ends.
  if (!finished) {
    for (int id : own_children()) kill(id, SIGKILL);
  }
  starter.join();
  // Released after the join, so the starter ran with the locks held throughout, and before the
  // assertions, since a failing ASSERT would return with them still held.
  funlockfile(stderr);
  funlockfile(stdout);
  ASSERT_TRUE(finished) << "a child hung on the stdio lock";
  EXPECT_EQ(E_EXEC, failed_rc);
  EXPECT_EQ(0, ok_rc);
  EXPECT_TRUE(WIFEXITED(ok_status) && WEXITSTATUS(ok_status) == 0);
}

}  // namespace
