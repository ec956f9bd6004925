// The stand-in against the runtime alone: runtime-test-app is a job built
// on the runtime (no VM, no driver) whose steps come from its arguments and
// which notes what it sees in app_events.txt.
#include "emulator/client/client_session.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "emulator/client/client_test_util.h"
#include "emulator/client/slot_setup.h"

namespace {

// Before anything reads the clock: this process and the jobs it starts run
// 20 times faster than the wall clock.
const int kScaleSet = setenv("GUESTKEEPER_TIME_SCALE", "20", 1);

const char kTestApp[] = GK_BIN_DIR "/runtime-test-app";

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, kScaleSet);
    job_ = work_ / "job_42";
    ASSERT_EQ(0, mkdir(job_.c_str(), 0755));
    write_file(job_ + "/vbox_job.xml", "<vbox_job>\n</vbox_job>\n");
    write_file(job_ + "/vm_image.vdi", "disk");
    o_.job_dir = job_;
    o_.work_dir = work_ / "work";
    o_.program = kTestApp;
    o_.display = DISPLAY_MODE::QUIET;
    o_.timeout = 600;  // a stuck run fails instead of hanging
  }

  int run(std::vector<std::string> steps) {
    o_.program_args = steps;
    return run_client(o_, r_, nullptr, stdout);
  }
  void at(const char* text) {
    std::string error;
    ASSERT_TRUE(apply_client_option("at", text, o_, error)) << error;
  }
  std::string events() { return slurp(r_.slot_dir + "/app_events.txt"); }
  bool saw(const std::string& line) { return events().find(line + "\n") != std::string::npos; }

  lib_test::TempDir work_;
  std::string job_;
  CLIENT_OPTIONS o_;
  CLIENT_REPORT r_;
};

TEST_F(Session, WholeConversationWithTheRuntime) {
  at("2:suspend");
  at("3:resume");
  at("4:network-off");
  at("6:network-on");
  at("7:reread_app_info:cpu_usage_limit=50,max_bytes_sec_up=2000");
  o_.max_restart_delay = 2;  // the job asks for an hour
  o_.upload_status_by_name["bad.txt"] = -120;
  int rc = run({"progress:0.25", "url:http://localhost:4711/", "rdp:localhost:5901", "run:9",
                "trickle:status:cpu 12", "upload:out.txt", "upload:bad.txt",
                "first-run-temporary-exit:3600:Waiting for the VM.:notice", "progress:0.5", "run:2",
                "finish:0"});
  ASSERT_EQ(CLIENT_JOB_SUCCEEDED, rc) << r_.error << "\n" << events();
  EXPECT_EQ("finished", r_.final_status);

  // Control messages and heartbeats reached the runtime's status flags.
  EXPECT_TRUE(saw("run 1: suspended 1")) << events();
  EXPECT_TRUE(saw("run 1: suspended 0"));
  EXPECT_TRUE(saw("run 1: network_suspended 1"));
  EXPECT_TRUE(saw("run 1: network_suspended 0"));
  EXPECT_TRUE(saw("run 1: reread_app_info cpu_usage_limit=50 max_bytes_sec_up=2000"));
  EXPECT_TRUE(saw("run 1: started standalone=0"));

  // The temporary exit, capped, was followed by a restart in the same slot.
  ASSERT_EQ(1u, r_.temporary_exits.size());
  EXPECT_EQ(3600, r_.temporary_exits[0].delay);
  EXPECT_EQ("Waiting for the VM.", r_.temporary_exits[0].reason);
  EXPECT_TRUE(r_.temporary_exits[0].notice);
  EXPECT_EQ(2, r_.starts);
  EXPECT_EQ(1, r_.restarts);
  EXPECT_TRUE(saw("run 2: step finish:0"));

  // Trickles and uploads of both runs, answered through the trickle_down slot.
  ASSERT_EQ(2u, r_.trickles.size());
  EXPECT_EQ("<variety>status</variety>\ncpu 12", slurp(r_.trickles[0]));
  EXPECT_TRUE(saw("run 1: upload_result out.txt: 0"));
  EXPECT_TRUE(saw("run 1: upload_result bad.txt: -120"));
  EXPECT_TRUE(saw("run 2: upload_result out.txt: 0"));
  ASSERT_EQ(4u, r_.uploads.size());
  EXPECT_EQ("intermediate output of out.txt\n", slurp(r_.uploads[0].path));

  // Status reports and addresses.
  EXPECT_EQ("http://localhost:4711/", r_.web_graphics_url);
  EXPECT_EQ("localhost:5901", r_.remote_desktop_addr);
  EXPECT_EQ(0.5, r_.last_report.fraction_done);
  EXPECT_GT(r_.last_report.other_pid, 0);
  EXPECT_GT(r_.last_report.bytes_sent, 0);
  EXPECT_GT(r_.status_reports, 5);
  EXPECT_EQ((std::vector<std::string>{"<suspend/>", "<resume/>", "<reread_app_info/>"}),
            r_.control_sent);

  // The init data as the job read it, and the report file.
  const std::string init = slurp(r_.slot_dir + "/init_data.xml");
  EXPECT_NE(std::string::npos, init.find("<result_name>job_42_0</result_name>"));
  EXPECT_NE(std::string::npos, init.find("<shm_key>-1</shm_key>"));
  EXPECT_TRUE(file_exists(work_ / "work/projects/tavix_test_project/scratch"));
  EXPECT_EQ("disk", slurp(r_.slot_dir + "/vm_image.vdi"));
  const std::string json = slurp(work_ / "work/report.json");
  EXPECT_NE(std::string::npos, json.find("\"final_status\": \"finished\""));
  EXPECT_NE(std::string::npos, json.find("\"reason\": \"Waiting for the VM.\""));
}

TEST_F(Session, EndsOfAJob) {
  static const struct {
    const char* name;
    std::vector<std::string> steps;
    std::vector<const char*> actions;
    bool restart_on_crash;
    int max_restarts;
    int rc;
    const char* final_status;
    int starts;
    int last_exit_status;
  } cases[] = {
      {"finish with failure",
       {"finish:5:bad input:notice"},
       {},
       false,
       10,
       CLIENT_JOB_FAILED,
       "finished",
       1,
       5},
      {"crash", {"exit:3"}, {}, false, 10, CLIENT_JOB_FAILED, "crashed", 1, 3},
      {"crash, restarted", {"exit:3"}, {}, true, 2, CLIENT_JOB_FAILED, "restart_limit", 3, 3},
      {"quit", {"until-quit"}, {"2:quit"}, false, 10, CLIENT_JOB_FAILED, "quit", 1, 0},
      {"abort", {"until-quit"}, {"2:abort"}, false, 10, CLIENT_JOB_FAILED, "aborted", 1, 194},
      // The kill waits for the job's first report: by then the run has
      // counted itself, so the restart is its second run.
      {"host crash",
       {"first-run-until-quit", "finish:0"},
       {"report=1:kill"},
       false,
       10,
       CLIENT_JOB_SUCCEEDED,
       "finished",
       2,
       0},
      {"timeout", {"until-quit"}, {}, false, 10, CLIENT_JOB_FAILED, "timeout", 1, -9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    o_.actions.clear();
    for (const char* a : c.actions) at(a);
    o_.restart_on_crash = c.restart_on_crash;
    o_.max_restarts = c.max_restarts;
    o_.timeout = std::string(c.name) == "timeout" ? 3 : 600;
    EXPECT_EQ(c.rc, run(c.steps)) << r_.error;
    EXPECT_EQ(c.final_status, r_.final_status);
    EXPECT_EQ(c.starts, r_.starts);
    EXPECT_EQ(c.last_exit_status, r_.last_exit_status);
  }
}

TEST_F(Session, FinishMessageAndKillAreReported) {
  at("report=1:kill");
  EXPECT_EQ(CLIENT_JOB_FAILED, run({"first-run-until-quit", "finish:7:disk full:notice"}));
  EXPECT_EQ(1, r_.kills);
  EXPECT_EQ(0, r_.crashes);  // a kill is not the job's crash
  EXPECT_EQ(7, r_.finish_status);
  EXPECT_EQ("disk full", r_.finish_message);
  EXPECT_TRUE(r_.finish_notice);
}

TEST_F(Session, SilentClientIsDeclaredDeadAfterThirtySeconds) {
  std::string error;
  ASSERT_TRUE(apply_client_option("client-pid", "0", o_, error)) << error;
  at("3:stop-heartbeats");
  o_.max_restarts = 0;
  EXPECT_EQ(CLIENT_JOB_FAILED, run({"until-quit"}));
  EXPECT_TRUE(saw("run 1: no_heartbeat 1")) << events();
  ASSERT_EQ(1u, r_.temporary_exits.size());
  EXPECT_EQ("client lost", r_.temporary_exits[0].reason);
  EXPECT_EQ("restart_limit", r_.final_status);
  // Heartbeats were sent once a second until they were stopped.
  EXPECT_GE(r_.heartbeats, 1);
  EXPECT_LE(r_.heartbeats, 4);
}

TEST_F(Session, SystemVSegmentByKey) {
  o_.shm_key = 0x4b000000 | (static_cast<int>(getpid()) & 0xffffff);
  EXPECT_EQ(CLIENT_JOB_SUCCEEDED, run({"progress:0.75", "run:2", "finish:0"})) << r_.error;
  EXPECT_TRUE(saw("run 1: started standalone=0")) << events();
  EXPECT_EQ(0.75, r_.last_report.fraction_done);
  EXPECT_EQ(-1, shmget(o_.shm_key, 0, 0));  // removed at the end of the run
}

TEST_F(Session, SetupErrorsLeaveNothingBehind) {
  write_file(work_ / "plain", "not a directory");
  mkdir((work_ / "empty_job").c_str(), 0755);
  const struct {
    const char* name;
    std::string job, program, work;
    const char* expect;
  } cases[] = {
      {"missing job", work_ / "nope", kTestApp, work_ / "work", "does not exist"},
      {"job without vbox_job.xml", work_ / "empty_job", kTestApp, work_ / "work", "vbox_job.xml"},
      {"missing program", job_, work_ / "no-such-program", work_ / "work", "no-such-program"},
      {"unwritable work directory", job_, kTestApp, work_ / "plain/work", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    o_.job_dir = c.job;
    o_.program = c.program;
    o_.work_dir = c.work;
    EXPECT_EQ(CLIENT_SETUP_FAILED, run({"finish:0"}));
    EXPECT_EQ("error", r_.final_status);
    EXPECT_NE(std::string::npos, r_.error.find(c.expect)) << r_.error;
    EXPECT_FALSE(file_exists(work_ / "work/slots/0"));
  }
  // A second run in the same work directory is not disturbed by the first.
  o_.job_dir = job_;
  o_.program = kTestApp;
  o_.work_dir = work_ / "work";
  EXPECT_EQ(CLIENT_JOB_SUCCEEDED, run({"finish:0"})) << r_.error;
  EXPECT_EQ(CLIENT_JOB_SUCCEEDED, run({"finish:0"})) << r_.error;  // reuses its slot
  EXPECT_EQ("run 1: started standalone=0\nrun 1: step finish:0\n", events());
}

TEST_F(Session, LostDataFailsTheRun) {
  // A directory where the trickle's copy would go: the outbox takes nothing
  // under that name, even from root.
  const std::string outbox = work_ / "outbox";
  ASSERT_EQ(0, mkdir(outbox.c_str(), 0755));
  ASSERT_EQ(0, mkdir((outbox + "/trickle_up_0_1.xml").c_str(), 0755));
  o_.outbox_dir = outbox;
  EXPECT_EQ(CLIENT_LOST_DATA, run({"trickle:status:x", "run:2", "finish:0"}));
  EXPECT_EQ("finished", r_.final_status);
  ASSERT_EQ(1u, r_.lost.size());
  EXPECT_EQ(0u, r_.lost[0].find("trickle not collected: cannot copy ")) << r_.lost[0];
  EXPECT_TRUE(file_exists(r_.slot_dir + "/trickle_up.xml"));  // left for a later look
  for (const CLIENT_EVENT& e : r_.events)
    EXPECT_EQ(std::string::npos, e.text.find("without a trickle file")) << e.text;
  EXPECT_NE(std::string::npos, slurp(work_ / "work/report.json").find("\"lost\": [\"trickle"));

  o_.outbox_dir.clear();
  o_.report_path = work_ / "no_such_dir/report.json";
  EXPECT_EQ(CLIENT_LOST_DATA, run({"finish:0"}));
  ASSERT_EQ(1u, r_.lost.size());
  EXPECT_EQ(0u, r_.lost[0].find("cannot write the report " + o_.report_path)) << r_.lost[0];
}

TEST_F(Session, ForeignSlotDirectoryIsNotEmptied) {
  const std::string slot = work_ / "work/slots/0";
  for (const std::string& dir : {work_ / "work", work_ / "work/slots", slot})
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755)) << dir;
  write_file(slot + "/precious.txt", "keep me");
  EXPECT_EQ(CLIENT_SETUP_FAILED, run({"finish:0"}));
  EXPECT_NE(std::string::npos, r_.error.find("not empty"));
  EXPECT_EQ("keep me", slurp(slot + "/precious.txt"));
}

}  // namespace
