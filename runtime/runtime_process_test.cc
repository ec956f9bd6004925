// The runtime in a process of its own (runtime_probe): exits and their
// marker files, the slot lock, fatal signals, and the real timer thread
// talking to this test as the client. Long waits run on a scaled clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/clock.h"
#include "runtime/client_segment.h"
#include "runtime/runtime_test_support.h"

namespace {

using runtime_test::count_of;
using runtime_test::init_data_xml;
// Each test makes a slot directory that its probes run in (ScopedSlot(false):
// this process stays where it is).
using lib_test::ScopedSlot;

const char* const kLockReason =
    "Waiting to acquire slot directory lock.  Another instance may be running.";

pid_t spawn_probe(const ScopedSlot& slot, const std::vector<std::string>& args, int scale) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (chdir(slot.dir().c_str()) != 0) _exit(120);
  setenv("GUESTKEEPER_TIME_SCALE", std::to_string(scale).c_str(), 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(RUNTIME_PROBE_PATH));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(RUNTIME_PROBE_PATH, argv.data());
  _exit(127);
}

// The raw wait status. A probe still running after `guard` seconds (two
// minutes) is stuck: it is killed and the test fails (a guard, not a
// measurement).
int wait_probe(pid_t pid, double guard = 120) {
  const double limit = now_seconds() + guard;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (now_seconds() > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "probe " << pid << " did not end";
      return -1;
    }
    sleep_seconds(0.01);
  }
  return status;
}

int run_probe(const ScopedSlot& slot, const std::vector<std::string>& args, int scale = 50) {
  return wait_probe(spawn_probe(slot, args, scale));
}

bool wait_for_file(const ScopedSlot& slot, const char* name) {
  const double limit = now_seconds() + 60;
  while (!slot.exists(name)) {
    if (now_seconds() > limit) return false;
    sleep_seconds(0.01);
  }
  return true;
}

::testing::AssertionResult exited_with(int status, int code) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == code) return ::testing::AssertionSuccess();
  if (WIFSIGNALED(status)) {
    return ::testing::AssertionFailure() << "killed by signal " << WTERMSIG(status);
  }
  return ::testing::AssertionFailure() << "exit status " << WEXITSTATUS(status);
}

// The test as the client: a mapped segment, heartbeats on demand.
class CLIENT {
 public:
  explicit CLIENT(const ScopedSlot& slot) {
    EXPECT_EQ(make_mapped_file(slot.path("tavix_mmap_file").c_str(), SEGMENT_BYTES, base_), 0);
    slot.write("init_data.xml", init_data_xml(-1));
  }
  ~CLIENT() { release_mapping(base_, SEGMENT_BYTES); }
  CLIENT(const CLIENT&) = delete;
  CLIENT& operator=(const CLIENT&) = delete;

  CLIENT_SEGMENT& segment() { return *reinterpret_cast<CLIENT_SEGMENT*>(base_); }

  // Keeps heartbeats coming for `seconds` of real time.
  void beat_for(double seconds) {
    const double end = now_seconds() + seconds;
    while (now_seconds() < end) {
      slot_send(segment().heartbeat, "<heartbeat/>");
      sleep_seconds(0.05);
    }
  }

  // Sends a control message and keeps beating until the runtime took it.
  bool control(const char* message) {
    if (!slot_send(segment().control, message)) return false;
    const double limit = now_seconds() + 60;
    while (slot_full(segment().control)) {
      if (now_seconds() > limit) return false;
      beat_for(0.01);
    }
    return true;
  }

 private:
  char* base_ = nullptr;
};

TEST(RuntimeProcessTest, HeartbeatsAndControlMessagesReachTheDriversFlags) {
  ScopedSlot slot(false);
  CLIENT client(slot);
  // The probe finishes with the flags it saw: 1 suspended, 2 reread,
  // 4 no_heartbeat, 8 network suspended.
  pid_t probe = spawn_probe(slot, {"watch", "01110000", "100000"}, 20);
  ASSERT_TRUE(wait_for_file(slot, "ready"));
  client.beat_for(2.5);  // 50 seconds on the probe's clock
  ASSERT_TRUE(client.control("<suspend/>"));
  ASSERT_TRUE(client.control("<reread_app_info/>"));
  ASSERT_TRUE(client.control("<quit/>"));
  const int status = wait_probe(probe);
  EXPECT_TRUE(exited_with(status, 3));
  EXPECT_EQ(slot.read("tavix_finish_called"), "3\n");
  EXPECT_FALSE(slot.exists("tavix_lockfile"));
}

TEST(RuntimeProcessTest, ActingDirectlyTheRuntimeExitsByItself) {
  const struct {
    const char* name;
    const char* before;   // null: nothing; sent first and taken in
    const char* message;  // null: the client stops sending heartbeats
    int status;
    const char* line;
  } cases[] = {
      {"abort", nullptr, "<abort/>", 194, nullptr},
      {"quit", nullptr, "<quit/>", 0, nullptr},
      {"lost client", nullptr, nullptr, 0, " No heartbeat from client for 30 sec - exiting\n"},
      // A suspended worker is held inside the alarm handler: the exit must
      // still reach it there.
      {"abort while suspended", "<suspend/>", "<abort/>", 194, nullptr},
      {"quit while suspended", "<suspend/>", "<quit/>", 0, nullptr},
      {"lost client while suspended", "<suspend/>", nullptr, 0,
       " No heartbeat from client for 30 sec - exiting\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSlot slot(false);
    CLIENT client(slot);
    pid_t probe = spawn_probe(slot, {"idle", "01110100"}, 50);
    ASSERT_TRUE(wait_for_file(slot, "ready"));
    if (c.before) {
      ASSERT_TRUE(client.control(c.before));
      client.beat_for(0.2);  // 10 seconds on the probe's clock, suspended
    }
    if (c.message) {
      client.beat_for(0.2);
      ASSERT_TRUE(client.control(c.message));
    }
    EXPECT_TRUE(exited_with(wait_probe(probe), c.status));
    EXPECT_FALSE(slot.exists("tavix_finish_called"));
    EXPECT_FALSE(slot.exists("tavix_lockfile"));
    if (c.line) {
      const std::string log = slot.read("stderr.txt");
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
      EXPECT_NE(log.find(" timer handler: client dead, exiting\n"), std::string::npos) << log;
    }
  }
}

// The 0.1 s alarm runs only for the options that use it (the runtime acting
// by itself, the timer's own status reports); without it the CPU time is
// taken when asked for, and is the process's own all the same.
TEST(RuntimeProcessTest, IntervalTimerOnlyForOptionsThatUseIt) {
  static const struct {
    const char* options;
    int alarm;
  } cases[] = {
      {"01110000", 0},  // guestkeeper's
      {"00000000", 0},
      {"01111000", 1},  // report_status
      {"01110100", 1},  // act_directly
  };
  for (const auto& c : cases) {
    ScopedSlot slot(false);
    CLIENT client(slot);
    ASSERT_TRUE(exited_with(run_probe(slot, {"alarm", c.options}, 1), 0)) << c.options;
    int handler = -1, timer = -1;
    double burnt = 0, reported = -1;
    ASSERT_EQ(4, sscanf(slot.read("result.txt").c_str(), "%d %d %lf %lf", &handler, &timer, &burnt,
                        &reported))
        << c.options;
    EXPECT_EQ(c.alarm, handler) << c.options;
    EXPECT_EQ(c.alarm, timer) << c.options;
    EXPECT_GE(reported, 0.3) << c.options;
    // Taken at the call, or by the alarm at most a period or two before.
    EXPECT_LE(reported, burnt + 1e-3) << c.options;
    EXPECT_GE(reported, c.alarm ? 0.3 : burnt - 1e-3) << c.options;
  }
}

TEST(RuntimeProcessTest, WithoutInitDataTheJobRunsStandaloneAndIsNeverLost) {
  ScopedSlot slot(false);
  // 40 seconds of the scaled clock, acting directly on a lost client: only
  // the finish at the end may stop it (16 = standalone, nothing else seen).
  EXPECT_TRUE(exited_with(run_probe(slot, {"watch", "01110100", "40"}), 16));
  EXPECT_EQ(slot.read("tavix_finish_called"), "16\n");
  const std::string log = slot.read("stderr.txt");
  EXPECT_EQ(count_of(log, " Can't open init data file - running in standalone mode\n"), 1) << log;
  EXPECT_EQ(count_of(log, "heartbeat"), 0) << log;
}

TEST(RuntimeProcessTest, SecondInstanceInTheSlotWaitsThenExitsTemporarily) {
  ScopedSlot slot(false);
  pid_t holder = spawn_probe(slot, {"hold"}, 50);
  ASSERT_TRUE(wait_for_file(slot, "holding"));

  EXPECT_TRUE(exited_with(run_probe(slot, {"watch", "01110000", "1"}), 0));
  EXPECT_EQ(slot.read("tavix_temporary_exit"), "600\n" + std::string(kLockReason) + "\n");
  const std::string log = slot.read("stderr.txt");
  EXPECT_EQ(count_of(log, " Can't acquire lockfile (-154) - waiting 35s\n"), 1) << log;
  EXPECT_EQ(count_of(log, " Can't acquire lockfile (-154) - exiting\n"), 1) << log;

  // The first instance is undisturbed and still holds its lock file.
  int status = 0;
  EXPECT_EQ(waitpid(holder, &status, WNOHANG), 0);
  EXPECT_TRUE(slot.exists("tavix_lockfile"));
  kill(holder, SIGKILL);
  waitpid(holder, &status, 0);
}

TEST(RuntimeProcessTest, FinishWritesItsMarkerAndExitsWithTheStatus) {
  const struct {
    const char* main_program;
    const char* status;
    const char* message;
    const char* notice;
    const char* marker;  // null: no file
  } cases[] = {
      {"1", "5", "Job done badly", "0", "5\nJob done badly\n\n"},
      {"1", "5", "Look here", "1", "5\nLook here\nnotice\n"},
      {"1", "0", "-", "0", "0\n"},
      {"0", "5", "Job done badly", "0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.main_program) + " " + c.status + " " + c.message + " " + c.notice);
    ScopedSlot slot(false);
    const int status = run_probe(slot, {"finish", c.main_program, c.status, c.message, c.notice});
    EXPECT_TRUE(exited_with(status, atoi(c.status)));
    if (c.marker) {
      EXPECT_EQ(slot.read("tavix_finish_called"), c.marker);
    } else {
      EXPECT_FALSE(slot.exists("tavix_finish_called"));
    }
    EXPECT_EQ(
        count_of(slot.read("stderr.txt"), std::string(" called tavix_finish(") + c.status + ")\n"),
        1);
    EXPECT_FALSE(slot.exists("tavix_lockfile"));
  }
}

TEST(RuntimeProcessTest, TemporaryExitWritesOneOrThreeLines) {
  const struct {
    const char* delay;
    const char* reason;
    const char* notice;
    const char* marker;
  } cases[] = {
      {"86400", "-", "0", "86400\n"},
      {"86400", "-", "1", "86400\n"},
      {"600", "Hypervisor busy.", "0", "600\nHypervisor busy.\n"},
      {"600", "Hypervisor busy.", "1", "600\nHypervisor busy.\nnotice\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.delay) + " " + c.reason + " " + c.notice);
    ScopedSlot slot(false);
    EXPECT_TRUE(exited_with(run_probe(slot, {"temporary", c.delay, c.reason, c.notice}), 0));
    EXPECT_EQ(slot.read("tavix_temporary_exit"), c.marker);
    EXPECT_FALSE(slot.exists("tavix_lockfile"));
  }
}

// The report of a fatal signal: its line, the frame count, one line per
// frame, "Exiting...".
void expect_crash_report(const std::string& log) {
  const std::string header = "SIGSEGV: segmentation violation\nStack trace (";
  const size_t at = log.find(header);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string rest = log.substr(at + header.size());
  char* end = nullptr;
  const long frames = strtol(rest.c_str(), &end, 10);
  EXPECT_GT(frames, 0);
  const std::string after_count(end);
  ASSERT_EQ(after_count.rfind(" frames):\n", 0), 0u) << log;
  const std::string body = after_count.substr(strlen(" frames):\n"));
  const size_t exiting = body.find("\nExiting...\n");
  ASSERT_NE(exiting, std::string::npos) << log;
  EXPECT_EQ(count_of(body.substr(0, exiting), "\n"), frames) << body;
}

TEST(RuntimeProcessTest, SegmentationFaultIsReportedAndExits193) {
  ScopedSlot slot(false);
  EXPECT_TRUE(exited_with(run_probe(slot, {"segv"}), 193));
  expect_crash_report(slot.read("stderr.txt"));
}

TEST(RuntimeProcessTest, FaultDuringRuntimeExitKeepsItsStatus) {
  ScopedSlot slot(false);
  EXPECT_TRUE(exited_with(run_probe(slot, {"segv_in_exit"}), 194));
  expect_crash_report(slot.read("stderr.txt"));
}

TEST(RuntimeProcessTest, BrokenPipeIsSurvived) {
  const struct {
    const char* ignored;
    int lines;
  } cases[] = {{"0", 1}, {"1", 0}};  // an ignored SIGPIPE stays ignored
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ignored);
    ScopedSlot slot(false);
    EXPECT_TRUE(exited_with(run_probe(slot, {"sigpipe", c.ignored}), 0));
    const std::string log = slot.read("stderr.txt");
    EXPECT_EQ(count_of(log, "SIGPIPE: write on a pipe with no reader\n"), c.lines) << log;
    EXPECT_NE(log.find("after the write\n"), std::string::npos) << log;
  }
}

TEST(RuntimeProcessTest, ConflictingFlagsAreRefusedAndNothingIsRedirected) {
  ScopedSlot slot(false);
  EXPECT_TRUE(exited_with(run_probe(slot, {"flags", "0xa0"}), 0));
  EXPECT_EQ(slot.read("result.txt"), "-178 -178\n");
  EXPECT_FALSE(slot.exists("stderr.txt"));
}

TEST(RuntimeProcessTest, FlagWordChoosesHowAndWhereTheLogIsKept) {
  const std::string earlier = "earlier\n";
  const struct {
    const char* word;
    bool per_user;           // HOME is the slot's "home"
    const char* result;      // both set-up results
    const char* stderr_txt;  // null: no such file in the log directory
    const char* stderr_old;  // null: no such file
  } cases[] = {
      {"0x88", false, "0 -178\n", "probe line\n", "earlier\n"},  // archive, truncate
      {"0x20", false, "0 -178\n", "earlier\nprobe line\n", nullptr},
      {"0x140", false, "-178 -178\n", "earlier\n", nullptr},  // stdout bits conflict
      {"0x2020", true, "0 -178\n", "probe line\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    ScopedSlot slot(false);
    std::vector<std::string> args = {"flags", c.word};
    std::string dir = "";
    if (c.per_user) {
      args.push_back(slot.path("home"));
      dir = "home/.TAVIX/";
      ASSERT_EQ(mkdir(slot.path("home").c_str(), 0755), 0);
    }
    slot.write("stderr.txt", earlier);  // in the slot directory either way
    EXPECT_TRUE(exited_with(run_probe(slot, args), 0));
    EXPECT_EQ(slot.read("result.txt"), c.result);
    ASSERT_EQ(slot.exists(dir + "stderr.txt"), c.stderr_txt != nullptr);
    if (c.stderr_txt) {
      EXPECT_EQ(slot.read(dir + "stderr.txt"), c.stderr_txt);
    }
    ASSERT_EQ(slot.exists(dir + "stderr.old"), c.stderr_old != nullptr);
    if (c.stderr_old) {
      EXPECT_EQ(slot.read(dir + "stderr.old"), c.stderr_old);
    }
    if (c.per_user) {
      EXPECT_EQ(slot.read("stderr.txt"), earlier);
    }
  }
}

TEST(RuntimeProcessTest, StandardErrorIsAppendedToTheJobsLog) {
  ScopedSlot slot(false);
  const std::string earlier(100, 'e');
  slot.write("stderr.txt", earlier);
  EXPECT_TRUE(exited_with(run_probe(slot, {"append"}), 0));
  EXPECT_EQ(slot.read("stderr.txt"), earlier + "after\n");
}

}  // namespace

namespace {

TEST(RuntimeProcessTest, TraceLinesLogCyclingAndInitDataSettings) {
  ScopedSlot slot(false);
  slot.write("init_data.xml",
             "<app_init_data>\n<tavix_dir>/var/lib/tavix</tavix_dir>\n<use_http_proxy/>\n"
             "<http_server_name>proxy.example</http_server_name>\n"
             "<http_server_port>3128</http_server_port>\n</app_init_data>\n");
  EXPECT_TRUE(exited_with(run_probe(slot, {"diag"}), 0));
  EXPECT_EQ(slot.read("result.txt"), "0|/var/lib/tavix|1|proxy.example:3128|1227\n");
  // The first trace line went over the 10-byte limit: it moved to
  // stderr.old and the log started afresh.
  const std::string old_log = slot.read("stderr.old");
  const std::string log = slot.read("stderr.txt");
  EXPECT_EQ(count_of(old_log, "] TRACE: first 1\n"), 1) << old_log;
  EXPECT_EQ(count_of(log, "] TRACE: first 1\n"), 0) << log;
  ASSERT_EQ(count_of(log, "] TRACE: second 2\n"), 1) << log;
  EXPECT_EQ(log[0], '[');
}

TEST(RuntimeProcessTest, ForkedWorkerIsSupervisedByTheParent) {
  const struct {
    const char* name;
    const char* how;  // the worker's end
    int status;       // reported by the parent and its exit status
  } ends[] = {
      {"worker exits 3", "exit", 3},
      {"worker killed by SIGTERM", "signal", 128 + SIGTERM},
  };
  for (const auto& c : ends) {
    SCOPED_TRACE(c.name);
    ScopedSlot slot(false);
    CLIENT client(slot);
    pid_t probe = spawn_probe(slot, {"worker", c.how}, 50);
    client.beat_for(0.1);
    EXPECT_TRUE(exited_with(wait_probe(probe), c.status));
    EXPECT_TRUE(slot.exists("worker"));
    EXPECT_EQ(slot.read("tavix_finish_called"), std::to_string(c.status) + "\n");
    EXPECT_FALSE(slot.exists("tavix_lockfile"));
  }
  {
    SCOPED_TRACE("client aborts");
    ScopedSlot slot(false);
    CLIENT client(slot);
    slot.write("hold", "");
    pid_t probe = spawn_probe(slot, {"worker"}, 50);
    ASSERT_TRUE(wait_for_file(slot, "worker"));
    ASSERT_TRUE(client.control("<abort/>"));
    EXPECT_TRUE(exited_with(wait_probe(probe), 194));
    EXPECT_FALSE(slot.exists("tavix_finish_called"));
  }
}

// A holds the slot; B is refused and waits; A ends (deleting its lock
// file); C takes the slot with a fresh file; then B tries again. B must
// find C's lock, not a lock on A's deleted file beside it.
TEST(RuntimeProcessTest, SlotLockHasOneHolderAmongThreeInstances) {
  ScopedSlot slot(false);
  pid_t a = spawn_probe(slot, {"hold", "a_holding"}, 50);
  ASSERT_TRUE(wait_for_file(slot, "a_holding"));
  pid_t b = spawn_probe(slot, {"wait_lock", "01110000", "1"}, 50);
  ASSERT_TRUE(wait_for_file(slot, "lock_waiting"));

  slot.write("release", "");
  EXPECT_TRUE(exited_with(wait_probe(a), 0));
  EXPECT_FALSE(slot.exists("tavix_lockfile"));
  ASSERT_EQ(remove(slot.path("release").c_str()), 0);  // C holds until killed
  pid_t c = spawn_probe(slot, {"hold", "c_holding"}, 50);
  ASSERT_TRUE(wait_for_file(slot, "c_holding"));

  slot.write("lock_retry", "");
  EXPECT_TRUE(exited_with(wait_probe(b), 0));
  EXPECT_EQ(slot.read("tavix_temporary_exit"), "600\n" + std::string(kLockReason) + "\n");
  EXPECT_FALSE(slot.exists("tavix_finish_called"));  // B never ran the job
  const std::string log = slot.read("stderr.txt");
  EXPECT_EQ(count_of(log, " Can't acquire lockfile (-154) - exiting\n"), 1) << log;
  EXPECT_EQ(count_of(log, " fcntl(F_SETLK)('tavix_lockfile'): "), 2) << log;

  int status = 0;
  EXPECT_EQ(waitpid(c, &status, WNOHANG), 0);
  EXPECT_TRUE(slot.exists("tavix_lockfile"));
  kill(c, SIGKILL);
  waitpid(c, &status, 0);
}

// The alarm handler may interrupt the main thread anywhere; here another
// thread holds standard output's lock for ever. An exit the runtime carries
// out by itself must not wait for it.
TEST(RuntimeProcessTest, ActingDirectlyTheExitWaitsForNoStreamLock) {
  ScopedSlot slot(false);
  CLIENT client(slot);
  pid_t probe = spawn_probe(slot, {"stdout_held", "01110100"}, 50);
  ASSERT_TRUE(wait_for_file(slot, "ready"));
  ASSERT_TRUE(client.control("<quit/>"));
  EXPECT_TRUE(exited_with(wait_probe(probe, 30), 0));
  EXPECT_FALSE(slot.exists("tavix_lockfile"));
}

// Finish hands over to the timer thread and waits for its answer, however
// long the thread's current pass takes (here a timer hook of 20 seconds):
// the timer's last report, with the job done, reaches the client before the
// process ends.
TEST(RuntimeProcessTest, FinishWaitsForTheTimerThreadsLastReport) {
  ScopedSlot slot(false);
  CLIENT client(slot);
  pid_t probe = spawn_probe(slot, {"slow_hook", "01111000"}, 50);
  std::string last;
  int status = 0;
  const double limit = now_seconds() + 120;
  pid_t done = 0;
  while ((done = waitpid(probe, &status, WNOHANG)) == 0 && now_seconds() < limit) {
    char text[SLOT_BYTES];
    if (slot_receive(client.segment().status_report, text)) last = text;
    slot_send(client.segment().heartbeat, "<heartbeat/>");
    sleep_seconds(0.01);
  }
  if (done != probe) {
    kill(probe, SIGKILL);
    waitpid(probe, &status, 0);
    FAIL() << "probe did not end";
  }
  char text[SLOT_BYTES];
  if (slot_receive(client.segment().status_report, text)) last = text;
  EXPECT_TRUE(exited_with(status, 0));
  EXPECT_NE(last.find("<fraction_done>1.000000e+00</fraction_done>\n"), std::string::npos) << last;
  EXPECT_EQ(slot.read("tavix_finish_called"), "0\n");
}

}  // namespace
