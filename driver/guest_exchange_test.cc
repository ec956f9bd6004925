/*
 * Runs the guest exchange against real files: a test plays the guest by writing into shared/,
 * calls the driver function, then compares the out values, the log, the runtime's files and what
 * is left in shared/. The fixture gives every TEST_F a fresh slot directory and controller. Some
 * state outlives a test within the process, such as logged refusals and pending runtime flags, so
 * the tests clear or prime it themselves. They also play the client, by deleting trickle_up.xml
 * and writing upload status files, and once through a forked process.
 */
#include "driver/guest_exchange.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/guest_files.h"
#include "driver/guest_trickles.h"
#include "formats/app_init_data.h"
#include "lib/lib_test_util.h"
#include "runtime/runtime_state.h"
#include "runtime/tavix.h"
#include "vm/vbox_base.h"

namespace {

// The real controller with its floppy channel replaced by a recorder; the
// guest exchange touches nothing else of it.
class FLOPPY_RECORDING_VM : public vboxmanage::VBOX_VM {
 public:
  // Keeps each text as its own entry, so a test can tell one empty text sent (size 1) from nothing
  // sent (size 0).
  int write_floppy(const std::string& text) override {
    sent.push_back(text);
    return 0;
  }
  std::vector<std::string> sent;
};

// Each test in its own slot (the current directory) with an empty shared/.
class GuestExchangeTest : public ::testing::Test {
 protected:
  // slot_ is constructed before this runs, so the relative mkdir lands in the new slot. The
  // refusal map is a static of the process: an entry left by an earlier test could silence a log
  // line a later one expects.
  void SetUp() override {
    ASSERT_TRUE(slot_.ok());
    ASSERT_EQ(mkdir("shared", 0755), 0);
    forget_guest_file_refusals();
  }

  // The ASSERT here returns from this helper only; the calling test is marked failed but runs on.
  void guest_writes(const std::string& name, const std::string& text) {
    ASSERT_TRUE(lib_test::write_file("shared/" + name, text)) << name;
  }
  bool in_shared(const std::string& name) { return access(("shared/" + name).c_str(), F_OK) == 0; }

  lib_test::ScopedSlot slot_;
  FLOPPY_RECORDING_VM vm_;
};

// ---- Init data over the floppy ----

TEST_F(GuestExchangeTest, InitDataGoesOverTheFloppyInTheJobsFormat) {
  APP_INIT_DATA aid{};
  strcpy(aid.user_name, "alice");
  strcpy(aid.authenticator, "abc123");
  aid.userid = 7;
  aid.hostid = 12;
  aid.user_total_credit = 1234.5;
  aid.host_total_credit = 0.1;
  // The credits are printed with %.17g, enough digits to read the same double back: 1234.5 is
  // exact in binary and stays short, while 0.1 shows its nearest double, 0.10000000000000001.
  const std::string env_text =
      "TAVIX_USERNAME=alice\nTAVIX_AUTHENTICATOR=abc123\nTAVIX_USERID=7\nTAVIX_HOSTID=12\n"
      "TAVIX_USER_TOTAL_CREDIT=1234.5\nTAVIX_HOST_TOTAL_CREDIT=0.10000000000000001\n";
  const std::string xml = "<app_init_data>\n<userid>7</userid>\n</app_init_data>\n";
  // The first two rows show that a clear enable_floppyio wins over the data format. Row three
  // sends the environment text without any init_data.xml, as that format never reads the file. In
  // the last row the file is missing, and one empty text still goes out along with the warning.
  static const struct {
    bool floppyio, cern, have_init_data;
    bool sent;
    const char* text;  // null: the env text above; "xml": the file
    bool warning;
  } cases[] = {
      {false, true, true, false, "", false},     {false, false, true, false, "", false},
      {true, true, false, true, nullptr, false}, {true, false, true, true, "xml", false},
      {true, false, false, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "floppyio " << c.floppyio << " cern " << c.cern
                                      << " init data " << c.have_init_data);
    // The rows share one slot, so the file of the row before must go first, or the rows without
    // init data would find it.
    unlink("init_data.xml");
    if (c.have_init_data) lib_test::write_file("init_data.xml", xml);
    vm_.sent.clear();
    vm_.enable_floppyio = c.floppyio;
    vm_.enable_cern_dataformat = c.cern;
    lib_test::StderrCapture log;
    send_init_data_to_guest(aid, vm_);
    std::string logged = log.text();
    // Must be an ASSERT: sent[0] below is valid only once the count is known to be 1.
    ASSERT_EQ(vm_.sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      std::string want = !c.text ? env_text : std::string(c.text) == "xml" ? xml : c.text;
      EXPECT_EQ(vm_.sent[0], want);
    }
    EXPECT_EQ(logged.find("WARNING: Cannot write init_data.xml to floppy abstration device") !=
                  std::string::npos,
              c.warning)
        << logged;
  }
}

// ---- Addresses ----

TEST_F(GuestExchangeTest, AddressesReachTheRuntimeUnlessTheSlotHasItsOwnGraphics) {
  RUNTIME_STATE& rt = runtime_state();
  // The announce functions set these flags through the runtime, so they start clear here and are
  // cleared again at the end, leaving no pending address to a later test.
  rt.web_graphics_url_pending = false;
  rt.remote_desktop_addr_pending = false;
  vm_.pf_host_port = 8080;
  vm_.remote_desktop_port = 0;
  // The two announcements are held back for different reasons: the web port is set but
  // graphics_app exists, while the desktop port is 0. The content of graphics_app does not matter,
  // only that the path exists.
  lib_test::write_file("graphics_app", "");
  {
    lib_test::StderrCapture log;
    announce_web_application(vm_);
    announce_remote_desktop(vm_);
    EXPECT_EQ(log.text().find("Detected:"), std::string::npos);
  }
  EXPECT_FALSE(rt.web_graphics_url_pending);
  EXPECT_FALSE(rt.remote_desktop_addr_pending);

  unlink("graphics_app");
  vm_.remote_desktop_port = 3390;
  lib_test::StderrCapture log;
  announce_web_application(vm_);
  announce_remote_desktop(vm_);
  std::string logged = log.text();
  EXPECT_NE(logged.find("Detected: Web Application Enabled (http://localhost:8080)"),
            std::string::npos);
  EXPECT_NE(logged.find("Detected: Remote Desktop Enabled (localhost:3390)"), std::string::npos);
  EXPECT_TRUE(rt.web_graphics_url_pending);
  EXPECT_STREQ(rt.web_graphics_url, "http://localhost:8080");
  EXPECT_TRUE(rt.remote_desktop_addr_pending);
  EXPECT_STREQ(rt.remote_desktop_addr, "localhost:3390");
  rt.web_graphics_url_pending = false;
  rt.remote_desktop_addr_pending = false;
}

// ---- Completion and temporary exit ----

TEST_F(GuestExchangeTest, TriggerFilesGiveStatusNoticeAndMessage) {
  // The line is 1030 characters before its line end. The first piece takes 1023 of them and gives
  // status 5; the other 7 and the line end are taken as the notice line, which gives false, so the
  // real second line "1" opens the message.
  const std::string long_first_line = "5" + std::string(1029, 'x') + "\n";
  // Each row is read twice, as a completion and as a temporary exit. Only the delay is clamped: -5
  // stays -5 as a status but becomes 0 as a delay, and 99999999 becomes 2592000. A number too
  // large for an int gives the largest int as status.
  static const struct {
    const char* name;
    std::string content;
    int status;
    bool notice;  // starts false
    std::string message;
    int delay;  // the same file read as a temporary exit
  } cases[] = {
      {"three lines", "0\n1\nAll done\n", 0, true, "All done\n", 0},
      {"status only", "3", 3, false, "", 3},
      {"empty", "", 0, false, "", 0},
      {"message lines kept", "2\n0\nline one\nline two", 2, false, "line one\nline two", 2},
      {"negative delay", "-5\n1\nwhy\n", -5, true, "why\n", 0},
      {"delay above 30 days", "99999999\n0\n", 99999999, false, "", MAX_TEMPORARY_EXIT_DELAY},
      {"beyond int", "99999999999999999999\n", 2147483647, false, "", MAX_TEMPORARY_EXIT_DELAY},
      // Line 1 is read in pieces of 1023: the second piece is line 2.
      {"long first line", long_first_line + "1\nmsg", 5, false, "1\nmsg", 5},
  };
  vm_.completion_trigger_file = "done";
  vm_.temporary_exit_trigger_file = "later";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guest_writes("done", c.content);
    guest_writes("later", c.content);
    ASSERT_TRUE(has_completion_file(vm_));
    ASSERT_TRUE(has_temporary_exit_file(vm_));
    // The start values differ from every expected result, so a reader that leaves status, delay or
    // message alone fails. The notice flags start false because a file without a second line does
    // not set them.
    int status = -1, delay = -1;
    bool notice = false, exit_notice = false;
    std::string message = "stale", exit_message = "stale";
    read_completion_file(status, notice, message, vm_);
    read_temporary_exit_file(delay, exit_notice, exit_message, vm_);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(notice, c.notice);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(delay, c.delay);
    EXPECT_EQ(exit_message, c.message);
  }
  EXPECT_EQ(remove_temporary_exit_file(vm_), 0);
  EXPECT_FALSE(has_temporary_exit_file(vm_));
  EXPECT_EQ(remove_temporary_exit_file(vm_), 0);  // already gone
  EXPECT_TRUE(has_completion_file(vm_));          // never deleted by the driver
}

TEST_F(GuestExchangeTest, NoTriggerNameOrNoFileMeansNoTrigger) {
  guest_writes("done", "0\n");
  EXPECT_FALSE(has_completion_file(vm_));  // the job names none
  vm_.completion_trigger_file = "other";
  EXPECT_FALSE(has_completion_file(vm_));
  // With no file to open, status and message are overwritten but notice is not, so a caller must
  // give notice its default before the call.
  int status = 9;
  bool notice = true;
  std::string message = "stale";
  read_completion_file(status, notice, message, vm_);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(notice);  // a missing line 2 leaves it
  EXPECT_EQ(message, "");
}

// ---- Progress ----

TEST_F(GuestExchangeTest, ProgressIsTheLastNumberClampedAndZeroWhenNotANumber) {
  // 5000 lines of 9 bytes put 45000 bytes ahead of the line that counts, so the result must come
  // from the end of the file, not from its first part.
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "0.100000\n";
  many += "0.750000\n";
  // A last line that is not numeric is skipped and the number before it stands, as with "xyz". A
  // line reading "nan" does count as a number and gives 0, not the earlier 0.4; "inf" is clamped
  // to 1. Hexadecimal is accepted: 0x1p-2 is 1 times 2 to the power -2, or 0.25.
  static const struct {
    const char* name;
    std::string content;
    double fraction;
  } cases[] = {
      {"last line counts", "0.25\n0.5\n", 0.5},
      {"above one", "1.7\n", 1.0},
      {"letters", "abc\ndef\n", 0.0},
      {"not a number", "0.4\nnan\n", 0.0},
      {"negative", "-3\n", 0.0},
      {"infinite", "inf\n", 1.0},
      {"letters after a number", "0.3\nxyz\n", 0.3},
      // "%lf" takes "0x" as the start of a hexadecimal number and fails.
      {"hexadecimal without digits", "0.3\n0x\n0xg\n", 0.3},
      {"hexadecimal", "0.3\n0x1p-2\n", 0.25},
      {"blanks and a sign", "0.3\n  +0.6 done\n", 0.6},
      {"long file", many, 0.75},
  };
  vm_.fraction_done_filename = "progress";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guest_writes("progress", c.content);
    // Lies outside 0..1, so a call that returns true without setting the fraction is noticed.
    double fraction = -1;
    ASSERT_TRUE(read_fraction_done_file(fraction, vm_));
    EXPECT_DOUBLE_EQ(fraction, c.fraction);
  }
  unlink("shared/progress");
  // A missing file returns false and leaves the argument alone, so a caller can keep its last
  // known fraction.
  double fraction = 0.42;
  EXPECT_FALSE(read_fraction_done_file(fraction, vm_));
  EXPECT_EQ(fraction, 0.42);
}

// ---- Trickles ----

TEST_F(GuestExchangeTest, TricklesGoOneAtATimeAndTriggerFilesStayUntilSent) {
  vm_.trickle_trigger_files = {"t1.xml", "t2.xml"};
  trickle_waiting_for_client();  // this process's first look is behind us
  unlink("trickle_up.xml");
  guest_writes("t1.xml", "<a>1</a>");
  guest_writes("t2.xml", "<b>2</b>");

  lib_test::StderrCapture log;
  // One call sends one trickle although two wait: t1.xml goes out, named in the variety line, and
  // is deleted, while t2.xml stays for a later pass.
  check_trickle_files(vm_);
  EXPECT_EQ(lib_test::read_file("trickle_up.xml"), "<variety>t1.xml</variety>\n<a>1</a>");
  EXPECT_FALSE(in_shared("t1.xml"));
  EXPECT_TRUE(in_shared("t2.xml"));
  EXPECT_TRUE(trickle_waiting_for_client());

  check_trickle_files(vm_);  // the client has not collected t1 yet
  EXPECT_EQ(lib_test::read_file("trickle_up.xml"), "<variety>t1.xml</variety>\n<a>1</a>");
  EXPECT_TRUE(in_shared("t2.xml"));

  // Deleting trickle_up.xml is all the client does to collect; until then the pass above could
  // neither replace t1 nor take t2.
  unlink("trickle_up.xml");  // collected
  EXPECT_FALSE(trickle_waiting_for_client());
  check_trickle_files(vm_);
  EXPECT_EQ(lib_test::read_file("trickle_up.xml"), "<variety>t2.xml</variety>\n<b>2</b>");
  EXPECT_FALSE(in_shared("t2.xml"));
  std::string logged = log.text();
  EXPECT_NE(logged.find("Reporting a trickle. (t1.xml)"), std::string::npos);
  EXPECT_NE(logged.find("Reporting a trickle. (t2.xml)"), std::string::npos);
  unlink("trickle_up.xml");
}

TEST_F(GuestExchangeTest, RemainingTricklesGoOutAsTheClientCollectsThem) {
  vm_.trickle_trigger_files = {"a", "b", "c"};
  // Repeated here because this test may run alone, and the process's first look must come before
  // the guest's files are written.
  trickle_waiting_for_client();
  unlink("trickle_up.xml");
  guest_writes("a", "A");
  guest_writes("b", "B");
  guest_writes("c", "C");
  // A client that collects each trickle shortly after it appears.
  std::string collected;
  // send_remaining_trickles holds this process until it is done, so the collecting client has to
  // be another one. The child inherits the current directory and talks to the parent through files
  // in the slot.
  pid_t client = fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    for (int i = 0; i < 2000; ++i) {
      // Taken once whole (the runtime writes it in place): body "A", "B" or "C".
      std::string t = lib_test::read_file("trickle_up.xml");
      // A whole trickle here ends in a line end and one capital letter, as in "</variety>", line
      // end, "A". A part written file that stops at the line end fails the test and is looked at
      // again 5 ms later.
      if (t.size() > 2 && t[t.size() - 2] == '\n' &&
          isupper(static_cast<unsigned char>(t.back()))) {
        lib_test::write_file("collected", lib_test::read_file("collected") + t + "|");
        unlink("trickle_up.xml");
      }
      usleep(5000);
      // The order matters: a trigger file is deleted only after its trickle was written, so once
      // all three are gone the last trickle is either in trickle_up.xml or already collected.
      // _exit leaves without running the exit handlers inherited from the test program.
      if (access("shared/a", F_OK) && access("shared/b", F_OK) && access("shared/c", F_OK) &&
          access("trickle_up.xml", F_OK))
        _exit(0);
    }
    // Reached after 2000 rounds of 5 ms, at least 10 seconds, so a stuck exchange ends the child
    // with a failure status instead of leaving it running.
    _exit(1);
  }
  EXPECT_EQ(send_remaining_trickles(vm_, 60), 0);
  int status = 0;
  // Waiting for the child first makes sure that its last write to "collected" is complete before
  // the comparison.
  ASSERT_EQ(waitpid(client, &status, 0), client);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(lib_test::read_file("collected"),
            "<variety>a</variety>\nA|<variety>b</variety>\nB|<variety>c</variety>\nC|");
}

// ---- Intermediate uploads ----

TEST_F(GuestExchangeTest, UploadIsRequestedOnceThenPolledUntilTheClientAnswers) {
  vm_.intermediate_upload_files = {{"early_ok.dat"}, {"early_bad.dat"}};
  lib_test::StderrCapture log;
  // A file not yet in shared/ is not an error: the entry stays unreported and is looked for again
  // on the next pass.
  check_intermediate_uploads(vm_);  // nothing in shared yet
  EXPECT_FALSE(vm_.intermediate_upload_files[0].reported);

  guest_writes("early_ok.dat", "ok");
  guest_writes("early_bad.dat", "bad");
  check_intermediate_uploads(vm_);
  EXPECT_TRUE(slot_.exists("tavix_ufr_early_ok.dat"));
  EXPECT_TRUE(slot_.exists("tavix_ufr_early_bad.dat"));
  // With the request file removed, a second request would show by creating it again.
  unlink("tavix_ufr_early_ok.dat");
  check_intermediate_uploads(vm_);  // no answer yet: not asked again
  EXPECT_FALSE(slot_.exists("tavix_ufr_early_ok.dat"));
  EXPECT_FALSE(vm_.intermediate_upload_files[0].ignore);

  // The client answers: one upload done, one failed.
  lib_test::write_file("tavix_ufs_early_ok.dat", "<status>0</status>\n");
  lib_test::write_file("tavix_ufs_early_bad.dat", "<status>-163</status>\n");
  // Has to run between writing the status files and the next check: it takes the client's answers
  // into the runtime, where check_intermediate_uploads then polls them.
  handle_upload_file_status();
  check_intermediate_uploads(vm_);
  // ignore marks an entry as finished, after success and failure alike; only the log tells the two
  // apart.
  for (const INTERMEDIATE_UPLOAD& u : vm_.intermediate_upload_files) {
    EXPECT_TRUE(u.reported) << u.file_name;
    EXPECT_TRUE(u.ignore) << u.file_name;
  }
  check_intermediate_uploads(vm_);  // done with both: silent
  std::vector<std::string> lines = log.after("): ");
  // Each comparison adds 0 or 1. Exact counts also show that the extra pass above logged nothing
  // again.
  int requests = 0, uploaded = 0, failed = 0;
  for (const std::string& l : lines) {
    requests += l.find("Reporting an intermediate file.") == 0;
    uploaded += l == "Intermediate file uploaded. (early_ok.dat)";
    failed += l.find("ERROR: Intermediate file upload failed. (early_bad.dat)") == 0;
  }
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(uploaded, 1);
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(in_shared("early_ok.dat"));  // upload files are never deleted
}

// ---- Names ----

TEST(GuestFileNames, SafeRelativeNames) {
  // What counts is a whole component: ".." is refused anywhere, even in "sub/../done", which would
  // end up inside again, while "a..b" and "..done" are ordinary names. "." and "./" are refused
  // because they leave no last component to open.
  static const struct {
    const char* name;
    bool safe;
  } cases[] = {
      {"done", true},         {"sub/done", true}, {"./done", true},
      {"a..b", true},         {"..done", true},   {"", false},
      {"/etc/passwd", false}, {"..", false},      {"../done", false},
      {"sub/../done", false}, {"sub/..", false},  {".", false},
      {"./", false},          {"//x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_relative_name(c.name), c.safe) << c.name;
}

// Three calls give one log line: the good name and the unset value are silent, and the line end in
// the bad name is written as \x0a, so it cannot split the line.
TEST(GuestFileNames, UnsafeJobNameIsLoggedEscaped) {
  lib_test::StderrCapture log;
  EXPECT_TRUE(check_job_file_name("completion_trigger_file", "done"));
  EXPECT_FALSE(check_job_file_name("completion_trigger_file", ""));
  EXPECT_FALSE(check_job_file_name("trickle_trigger_file", "../x\ny"));
  std::vector<std::string> lines = log.after("): ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ERROR: Ignoring unsafe file name for trickle_trigger_file: '../x\\x0ay'");
}

TEST_F(GuestExchangeTest, UnsafeUploadNameIsNeverRequested) {
  vm_.intermediate_upload_files = {{"../escape.dat"}};
  // Seen from shared/, "../escape.dat" is this existing file, so the refusal must come from the
  // name and not from a missing file.
  lib_test::write_file("escape.dat", "slot file");
  lib_test::StderrCapture log;
  check_intermediate_uploads(vm_);
  // The first pass sets ignore, so this second one skips the entry and the log keeps a single
  // line.
  check_intermediate_uploads(vm_);
  EXPECT_TRUE(vm_.intermediate_upload_files[0].ignore);
  EXPECT_FALSE(vm_.intermediate_upload_files[0].reported);
  EXPECT_FALSE(slot_.exists("tavix_ufr_../escape.dat"));
  std::vector<std::string> lines = log.after("ERROR: Ignoring unsafe file name for ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "intermediate_upload_file: '../escape.dat'");
}

}  // namespace

namespace {

// The example job of the README must keep meaning what it says: every key
// known, every guest file name usable.
TEST(ExampleVmJob, JobFileIsCleanAndItsGuestFileNamesAreSafe) {
  // The job file is found from the path this source was compiled under. Should that path be
  // relative, it holds only from the directory the test was started in, which a plain TEST without
  // a slot does not change.
  std::string source = __FILE__;
  std::string job = source.substr(0, source.rfind('/')) + "/../examples/vm-job/vbox_job.xml";
  vboxmanage::VBOX_VM vm;
  lib_test::StderrCapture log;
  ASSERT_EQ(vm.parse(job.c_str()), 0) << job;
  // Parsing can return 0 and still log, so the empty log is a check of its own.
  EXPECT_EQ(log.text(), "");
  EXPECT_FALSE(vm.os_name.empty());
  EXPECT_GT(vm.memory_size_mb, 0);
  EXPECT_TRUE(vm.enable_shared_directory);
  EXPECT_TRUE(vm.enable_floppyio);
  EXPECT_EQ(vm.job_duration, 0);  // progress comes from the guest's file
  // An empty name is not a safe one, so this also shows that the example sets all three keys.
  for (const std::string& name :
       {vm.completion_trigger_file, vm.temporary_exit_trigger_file, vm.fraction_done_filename}) {
    EXPECT_TRUE(is_safe_relative_name(name)) << name;
  }
  ASSERT_EQ(vm.trickle_trigger_files.size(), 1u);
  EXPECT_TRUE(is_safe_relative_name(vm.trickle_trigger_files[0]));
  ASSERT_EQ(vm.intermediate_upload_files.size(), 1u);
  EXPECT_TRUE(is_safe_relative_name(vm.intermediate_upload_files[0].file_name));
}

}  // namespace
