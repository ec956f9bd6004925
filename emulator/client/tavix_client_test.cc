// The tavix-client program as a person runs it: exit statuses, messages,
// event lines and the report file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emulator/client/client_test_util.h"
#include "emulator/client/job_process.h"

namespace {

const char kClient[] = GK_BIN_DIR "/tavix-client";
const char kTestApp[] = GK_BIN_DIR "/runtime-test-app";

class Program : public ::testing::Test {
 protected:
  // The client asks for no more than a vbox_job.xml in the job directory, so a stub with an empty
  // root element will do.
  void SetUp() override {
    ASSERT_EQ(0, mkdir((dir_ / "job").c_str(), 0755));
    write_file(dir_ / "job/vbox_job.xml", "<vbox_job/>\n");
  }
  // Runs tavix-client in the temporary directory; its output (standard
  // output and error together) lands in output_.
  int run(const std::vector<std::string>& args) {
    // Removes the output of an earlier run in the same test, so that output_ holds the text of
    // this run alone.
    remove_file((dir_ / "stderr.txt").c_str());
    JOB_PROCESS p;
    std::string error;
    EXPECT_EQ(0, p.start(kClient, args, dir_.path(), error)) << error;
    int status = 0;
    p.wait_exit(status);
    output_ = slurp(dir_ / "stderr.txt");
    // A client killed by a signal gives -1, which no exit status can equal, so a crash fails the
    // comparison in the test.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool said(const std::string& text) { return output_.find(text) != std::string::npos; }

  lib_test::TempDir dir_;
  std::string output_;
};

TEST_F(Program, UsageErrorsAndBadSetupsExitWithTwo) {
  // Paths in the arguments are relative to dir_, where the client is started. In the last row job
  // and job/vbox_job.xml already exist, so mkdir passes over them with EEXIST, but creating w
  // below a regular file fails and gives the cannot create message.
  const struct {
    std::vector<std::string> args;
    const char* expect;
  } cases[] = {
      {{"--bogus", "1"}, "unknown option '--bogus'"},
      {{"--job"}, "--job needs a value"},
      {{"--job", "nowhere", "--program", kTestApp}, "job directory nowhere does not exist"},
      {{"--job", "job", "--program", "./missing"}, "./missing is not an executable file"},
      {{"--job", "job", "--program", kTestApp, "--work", "job/vbox_job.xml/w"}, "cannot create"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(2, run(c.args)) << c.expect;
    EXPECT_TRUE(said(c.expect)) << output_;
  }
  struct stat st;
  // tavix-work is the work directory used when --work is not given. The first four rows must fail
  // before it is made, and the last one names another place.
  EXPECT_NE(0, stat((dir_ / "tavix-work").c_str(), &st));  // nothing made
}

// On a terminal the last progress line of a finished job says so, at 100 %
// (the job's last report may have been sent long before its finish).
TEST_F(Program, FinishedJobEndsItsProgressLineAt100Percent) {
  // The job reports 0.25 and nothing later, so a display that repeated the last report would end
  // at 25 %.
  EXPECT_EQ(0, run({"--job", "job", "--program", kTestApp, "--display", "live", "--",
                    "progress:0.25", "run:3", "finish:0"}));
  const size_t summary = output_.find("== Run summary");
  ASSERT_NE(summary, std::string::npos) << output_;
  // The live display redraws its line after a carriage return, so the text from the last one
  // before the summary is the line left on the screen.
  const size_t last_line = output_.rfind('\r', summary);
  ASSERT_NE(last_line, std::string::npos) << output_;
  const std::string line = output_.substr(last_line, summary - last_line);
  EXPECT_NE(line.find("] 100.0%  elapsed "), std::string::npos) << line;
  EXPECT_NE(line.find("  finished\n"), std::string::npos) << line;
}

TEST_F(Program, LostReportExitsWithThreeAndSaysWhy) {
  // The job itself finishes with 0; the status 3 comes only from the report, whose directory
  // missing does not exist.
  EXPECT_EQ(3, run({"--job", "job", "--program", kTestApp, "--display", "quiet", "--report",
                    "missing/r.json", "--", "finish:0"}));
  EXPECT_TRUE(said("tavix-client: lost: cannot write the report missing/r.json: ")) << output_;
}

TEST_F(Program, RunPrintsEventsSummaryAndReport) {
  // The client's exit status is not the job's: a job that finishes with 3 makes the client exit
  // with 1, and the 3 appears in the summary and the report.
  EXPECT_EQ(1, run({"--job", "job", "--program", kTestApp, "--display", "lines", "--",
                    "trickle:status:x", "run:2", "finish:3:failed"}));
  EXPECT_TRUE(said("] started ")) << output_;
  EXPECT_TRUE(said("] trickle collected: ")) << output_;
  EXPECT_TRUE(said("final status:   finished (status 3)")) << output_;
  const std::string json = slurp(dir_ / "tavix-work/report.json");
  EXPECT_TRUE(json.find("\"finish_status\": 3") != std::string::npos) << json;
  EXPECT_TRUE(json.find("\"finish_message\": \"failed\"") != std::string::npos) << json;

  // The second run uses the same job and work directories, so it also shows that what the first
  // run left behind does not block a new start. r.json is looked for in the directory the client
  // was started in.
  EXPECT_EQ(0, run({"--job", "job", "--program", kTestApp, "--display", "quiet", "--report",
                    "r.json", "--", "finish:0"}));
  EXPECT_EQ("", output_);
  EXPECT_TRUE(slurp(dir_ / "r.json").find("\"final_status\": \"finished\"") != std::string::npos);
}

}  // namespace

namespace {

TEST_F(Program, InterruptAsksTheJobToQuit) {
  JOB_PROCESS p;
  std::string error;
  ASSERT_EQ(0, p.start(kClient, {"--job", "job", "--program", kTestApp, "--", "until-quit"},
                       dir_.path(), error))
      << error;
  // Until the job runs (bounded only so that a broken build cannot hang).
  const std::string events = dir_ / "tavix-work/slots/0/app_events.txt";
  // 3000 rounds of 10 ms bound the wait at about 30 seconds. By the time the job has logged its
  // step, the client has installed its signal handlers, so the SIGINT below cannot arrive too
  // early and kill it.
  for (int i = 0; i < 3000 && slurp(events).find("step until-quit") == std::string::npos; ++i)
    usleep(10000);
  ASSERT_NE(std::string::npos, slurp(events).find("step until-quit"));
  // The signal goes to the client's process alone, so the quit_request in the job's event file
  // shows that the client passed it on.
  kill(p.pid(), SIGINT);
  int status = 0;
  p.wait_exit(status);
  // A normal exit shows that the signal was caught and the client lived to write its report.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(1, WEXITSTATUS(status));
  EXPECT_NE(std::string::npos, slurp(events).find("quit_request 1"));
  EXPECT_NE(std::string::npos,
            slurp(dir_ / "tavix-work/report.json").find("\"final_status\": \"interrupted\""));
}

}  // namespace
