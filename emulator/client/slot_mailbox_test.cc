/*
 * Plays the job's part by writing marker, trickle and upload request files into a temporary slot,
 * then calls the mailbox functions and checks what they return, what they write and which files
 * they remove. Every test makes its own slot, so no state passes from one to another. The upload
 * tests share a fixture whose policy_ has to be set before serve(), since it decides the answer
 * codes.
 */
#include "emulator/client/slot_mailbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "emulator/client/client_test_util.h"
#include "lib/error_codes.h"

namespace {

TEST(ExitMarkers, ReadsBothLayoutsAndDeletesThem) {
  // The first line is the number, a last line reading notice sets the flag and is cut from the
  // text, and what lies between is the message. So 3, two, lines, notice gives status 3, a message
  // of two lines and the flag set, while the blank line after bad input is dropped. In the last
  // row neither file starts with a number, so both count as absent.
  static const struct {
    const char* finish;     // content of tavix_finish_called, or null
    const char* temporary;  // content of tavix_temporary_exit, or null
    bool finished;
    int status;
    const char* message;
    bool finish_notice;
    bool temporary_seen;
    double delay;
    const char* reason;
    bool temporary_notice;
  } cases[] = {
      {"0\n", nullptr, true, 0, "", false, false, 0, "", false},
      {"5\nbad input\n\n", nullptr, true, 5, "bad input", false, false, 0, "", false},
      {"-185\nVM died\nnotice\n", nullptr, true, -185, "VM died", true, false, 0, "", false},
      {"3\ntwo\nlines\nnotice\n", nullptr, true, 3, "two\nlines", true, false, 0, "", false},
      {nullptr, "86400\n", false, 0, "", false, true, 86400, "", false},
      {nullptr, "600\nWaiting for lock.\n", false, 0, "", false, true, 600, "Waiting for lock.",
       false},
      {nullptr, "60\nupgrade\nnotice\n", false, 0, "", false, true, 60, "upgrade", true},
      {"garbage\n", "soon\n", false, 0, "", false, false, 0, "", false},
  };
  for (const auto& c : cases) {
    lib_test::TempDir slot;
    if (c.finish) write_file(slot / "tavix_finish_called", c.finish);
    if (c.temporary) write_file(slot / "tavix_temporary_exit", c.temporary);
    const std::string label =
        std::string(c.finish ? c.finish : "-") + "|" + (c.temporary ? c.temporary : "-");
    EXIT_MARKERS m = take_exit_markers(slot.path());
    EXPECT_EQ(c.finished, m.finished) << label;
    EXPECT_EQ(c.status, m.finish_status) << label;
    EXPECT_EQ(c.message, m.finish_message) << label;
    EXPECT_EQ(c.finish_notice, m.finish_notice) << label;
    EXPECT_EQ(c.temporary_seen, m.temporary) << label;
    EXPECT_EQ(c.delay, m.temporary_exit.delay) << label;
    EXPECT_EQ(c.reason, m.temporary_exit.reason) << label;
    EXPECT_EQ(c.temporary_notice, m.temporary_exit.notice) << label;
    // Checked for the unparsable row as well: a marker left behind would be read again at the next
    // start.
    EXPECT_FALSE(file_exists(slot / "tavix_finish_called")) << label;
    EXPECT_FALSE(file_exists(slot / "tavix_temporary_exit")) << label;
  }
}

TEST(Trickle, MovedToTheOutboxUnderASequenceName) {
  lib_test::TempDir slot, outbox;
  std::string path, error;
  EXPECT_FALSE(collect_trickle(slot.path(), outbox.path(), 2, 1, path, error));
  write_file(slot / "trickle_up.xml", "<variety>status</variety>\nhello");
  ASSERT_TRUE(collect_trickle(slot.path(), outbox.path(), 2, 7, path, error)) << error;
  // Slot number 2 and sequence number 7 make up the name, so trickles collected one after another
  // do not overwrite each other in the outbox.
  EXPECT_EQ(outbox / "trickle_up_2_7.xml", path);
  EXPECT_EQ("<variety>status</variety>\nhello", slurp(path));
  EXPECT_FALSE(file_exists(slot / "trickle_up.xml"));
}

class Uploads : public ::testing::Test {
 protected:
  // Serves the requests and returns the status file's text for name.
  std::vector<UPLOAD_RECORD> serve() {
    return serve_upload_requests(slot_.path(), outbox_.path(), policy_);
  }
  // An empty file is enough, because the request's file name carries the name of the upload.
  void request(const std::string& name) { write_file(slot_ / ("tavix_ufr_" + name), ""); }
  std::string status_file(const std::string& name) { return slurp(slot_ / ("tavix_ufs_" + name)); }

  lib_test::TempDir slot_, outbox_;
  UPLOAD_POLICY policy_;
};

TEST_F(Uploads, CopiesAnswersAndForgetsTheRequest) {
  write_file(slot_ / "result.dat", "output");
  request("result.dat");
  std::vector<UPLOAD_RECORD> served = serve();
  ASSERT_EQ(1u, served.size());
  EXPECT_EQ("result.dat", served[0].name);
  EXPECT_EQ(0, served[0].status);
  EXPECT_EQ("output", slurp(served[0].path));
  EXPECT_EQ("<status>0</status>\n", status_file("result.dat"));
  EXPECT_FALSE(file_exists(slot_ / "tavix_ufr_result.dat"));
  EXPECT_TRUE(serve().empty());  // a request is served once
}

TEST_F(Uploads, SoftLinkFilesAreFollowed) {
  mkdir((slot_ / "real").c_str(), 0755);
  write_file(slot_ / "real/log.txt", "the real log");
  // The slot holds only a link file under the requested name; copying it as it stands would upload
  // the XML line instead of the log.
  write_file(slot_ / "log.txt", "<soft_link>real/log.txt</soft_link>\n");
  request("log.txt");
  std::vector<UPLOAD_RECORD> served = serve();
  ASSERT_EQ(1u, served.size());
  EXPECT_EQ("the real log", slurp(served[0].path));
}

TEST_F(Uploads, FailureCodes) {
  policy_.status = 0;
  policy_.by_name["told.txt"] = -120;
  write_file(slot_ / "told.txt", "x");
  request("told.txt");
  request("missing.txt");  // no such file: never reported as uploaded
  request("..");           // names outside the slot are not served
  std::vector<UPLOAD_RECORD> served = serve();
  // Three requests give two records, as the one named .. yields none.
  ASSERT_EQ(2u, served.size());
  EXPECT_EQ("<status>-120</status>\n", status_file("told.txt"));
  EXPECT_EQ("<status>" + std::to_string(E_FILE_MISSING) + "</status>\n",
            status_file("missing.txt"));
  for (const UPLOAD_RECORD& u : served) {
    // The policy's -120 changes only the answer: told.txt exists, so it is still copied and has a
    // path.
    EXPECT_EQ(u.name == "missing.txt", u.path.empty()) << u.name;
  }
}

}  // namespace
