// Losing the client: heartbeats that stop for just under and just over the
// runtime's limit, and the client process itself killed in each phase of
// the job. A lost client ends the job temporarily with the VM powered off,
// or saved when the job file asks for saved states; never a VM left running.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emulator/hypervisor/registry.h"
#include "lib/clock.h"
#include "lib/spawn_process.h"
#include "tests/e2e_support.h"

namespace e2e {
namespace {

class ClientLossTest : public E2ETest {};

// The runtime gives the client 30 seconds between heartbeats, counted in
// its timer ticks, which a stalled host can hold back: the 30 seconds are a
// lower bound. So a gap of 26 seconds never loses the client, and heartbeats that
// stop for good lose it whenever the ticks get there; the job then waits
// in an idle guest, so the loss is the only way it can end. The gap lies
// while the VM runs (timed from its first report), where a loss is acted on.
TEST_F(ClientLossTest, HeartbeatGapUnderTheLimitKeepsTheClientAndAStopLosesIt) {
  static const struct {
    const char* restart_at;  // null: heartbeats never come back
    const char* guest;
    bool lost;
  } cases[] = {
      {"vm+31:start-heartbeats",
       "boot 2\ncompute 60\nwrite shared/done \"3\\n1\\nAll done\\n\"\nidle\n", false},
      {nullptr, "boot 2\nidle\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.restart_at ? c.restart_at : "no restart");
    write_job(
        "  <enable_shared_directory>1</enable_shared_directory>\n"
        "  <completion_trigger_file>done</completion_trigger_file>\n",
        c.guest);
    std::vector<std::string> actions = {"vm+5:stop-heartbeats"};
    if (c.restart_at) actions.push_back(c.restart_at);
    CLIENT_OPTIONS o = options(actions);
    o.init_settings.push_back({"client_pid", "0"});
    CLIENT_REPORT r = run(o);
    if (c.lost) {
      ASSERT_EQ(r.temporary_exits.size(), 1u) << stderr_txt();
      EXPECT_EQ(r.temporary_exits[0].delay, 86400);
      EXPECT_NE(stderr_txt().find("No heartbeat from client for 30 sec"), std::string::npos);
      EXPECT_NE(calls_log().find("[poweroff]"), std::string::npos);
    } else {
      EXPECT_TRUE(r.temporary_exits.empty()) << stderr_txt();
      EXPECT_EQ(r.final_status, "finished");
      EXPECT_EQ(r.finish_status, 3) << stderr_txt();
    }
  }
  expect_vm_kept();
}

// The client is a process of its own here, so that it can be killed.
class ClientKilledTest : public E2ETest {
 protected:
  void start_client() {
    SPAWN_OPTIONS o;
    o.output_file = root_ / "client.txt";
    std::vector<std::string> argv = {GK_BIN_DIR "/tavix-client",
                                     "--job",
                                     job_,
                                     "--work",
                                     work_,
                                     "--program",
                                     GK_BIN_DIR "/guestkeeper",
                                     "--display",
                                     "lines",
                                     "--timeout",
                                     "3000",
                                     "--max-restarts",
                                     "0"};
    int error_number = 0;
    ASSERT_EQ(spawn_process(argv, o, client_, error_number), 0) << error_number;
  }

  // Waits (real time) until `ready` holds; false after a minute.
  template <class F>
  bool wait_for(F ready) {
    for (int i = 0; i < 1200; ++i) {
      if (ready()) return true;
      usleep(50000);
    }
    return false;
  }

  int guestkeeper_pid() {
    std::string text = lib_test::read_file(root_ / "client.txt");
    size_t at = text.find("(pid ");
    return at == std::string::npos ? 0 : atoi(text.c_str() + at + 5);
  }

  std::string vm_state() {
    emu::Session s(home_);
    return s.machines.empty() ? "" : s.machines[0].state;
  }

  void kill_client_in(const std::string& trigger, bool savestate, bool vm_started);

  SPAWNED_CHILD client_;
};

// Kills the client once `trigger` (a call in the log, or a file of the
// slot) shows the phase has come, and checks how guestkeeper ends.
void ClientKilledTest::kill_client_in(const std::string& trigger, bool savestate, bool vm_started) {
  write_job(std::string("  <enable_shared_directory>1</enable_shared_directory>\n"
                        "  <minimum_checkpoint_interval>0</minimum_checkpoint_interval>\n") +
                (savestate ? "  <enable_vm_savestate_usage>1</enable_vm_savestate_usage>\n" : ""),
            "boot 2\nprogress shared/progress\ncompute 2000\nidle\n");
  start_client();
  ASSERT_TRUE(wait_for([&] {
    return trigger[0] == '[' ? calls_log().find(trigger) != std::string::npos
                             : access((slot_dir() + "/" + trigger).c_str(), F_OK) == 0;
  })) << "the phase never came";
  int gk = guestkeeper_pid();
  ASSERT_GT(gk, 0);
  kill(client_.pid, SIGKILL);
  wait_child(client_.pid);

  // guestkeeper, now an orphan, notices and ends on its own.
  EXPECT_TRUE(wait_for([&] { return kill(gk, 0) != 0; })) << "guestkeeper still runs";
  std::string log = stderr_txt();
  EXPECT_NE(log.find("TAVIX client no longer exists"), std::string::npos) << log;
  EXPECT_TRUE(vm_processes(home_).empty()) << "a VM process outlived the job";
  EXPECT_EQ(vm_state(), vm_started && savestate ? "saved" : "poweroff") << log;
  EXPECT_EQ(calls_log().find("[savestate]") != std::string::npos, vm_started && savestate);
  expect_vm_kept();
}

TEST_F(ClientKilledTest, DuringStartUp) {
  write_rules("nth 1 modifyvm --memory => hang 60 pass\n");
  kill_client_in("[createvm]", true, false);
  EXPECT_EQ(calls_log().find("[startvm]"), std::string::npos) << "not started after the loss";
}

TEST_F(ClientKilledTest, DuringTheOnlineWait) { kill_client_in("[startvm]", true, true); }

TEST_F(ClientKilledTest, DuringTheLoop) {
  kill_client_in("shared/progress", false, true);
  EXPECT_NE(calls_log().find("[poweroff]"), std::string::npos);
}

TEST_F(ClientKilledTest, DuringTheLoopWithSavedStates) {
  kill_client_in("shared/progress", true, true);
}

// The first periodic checkpoint's snapshot hangs a while; the client dies
// inside it.
TEST_F(ClientKilledTest, DuringASnapshot) {
  write_rules("nth 1 snapshot take => hang 60 pass\n");
  kill_client_in("[take]", true, true);
}

}  // namespace
}  // namespace e2e
