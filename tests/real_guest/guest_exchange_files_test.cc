// The files guestkeeper-guest writes, read back with guestkeeper's own
// readers: the kit runs on the host here, with the slot's shared/ as its
// shared folder (the boot tests do the same through a real 9p share).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/guest_exchange.h"
#include "driver/guest_files.h"
#include "floppyio/floppy_io.h"
#include "lib/clock.h"
#include "lib/lib_test_util.h"
#include "lib/spawn_process.h"
#include "vm/vbox_base.h"

namespace {

using FloppyIONS::FloppyIO;

// The readers are called with bare file names while the kit gets slot_.path("shared"), so every
// test relies on the slot being the current directory: only then do both sides meet in the same
// shared/.
class GuestExchangeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(slot_.ok());
    ASSERT_EQ(mkdir("shared", 0755), 0);
    // These three names must equal the ones start_kit() passes as options; otherwise the readers
    // look for a file the kit never writes.
    names_.completion_trigger_file = "done";
    names_.temporary_exit_trigger_file = "later";
    names_.fraction_done_filename = "progress";
    forget_guest_file_refusals();
  }

  // Starts the kit with the names as options.
  int start_kit(std::vector<std::string> args, SPAWNED_CHILD& child) {
    // t.xml and u.dat are the only trickle and upload names the kit is told of, which is what
    // makes other.xml and other.dat bad input further down.
    std::vector<std::string> argv = {GK_GUEST_KIT,
                                     "--shared",
                                     slot_.path("shared"),
                                     "--completion-file=done",
                                     "--temporary-exit-file=later",
                                     "--progress-file=progress",
                                     "--trickle-file=t.xml",
                                     "--upload-file=u.dat"};
    argv.insert(argv.end(), args.begin(), args.end());
    int error_number = 0;
    return spawn_process(argv, SPAWN_OPTIONS(), child, error_number);
  }

  // Runs the kit; its exit status.
  int kit(std::vector<std::string> args) {
    SPAWNED_CHILD child;
    // -1 lies outside the 0 to 255 of an exit status, so a kit that did not start or died from a
    // signal matches no expected value.
    if (start_kit(args, child) != 0) return -1;
    int status = wait_child(child.pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  lib_test::ScopedSlot slot_;
  vboxmanage::VBOX_VM names_;
};

TEST_F(GuestExchangeFilesTest, TriggerFilesParseToTheValuesWritten) {
  static const struct {
    std::vector<std::string> args;
    int status;
    bool notice;
    const char* message;
  } cases[] = {
      {{"finish", "3", "two\nlines\n", "--notice"}, 3, true, "two\nlines\n"},
      {{"finish", "0"}, 0, false, ""},
      {{"finish", "-5", "negative"}, -5, false, "negative"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(kit(c.args), 0) << c.args[1];
    // The starting values differ from every expected result (-99 is in no case, notice is
    // inverted), so a reader that leaves its outputs untouched fails the test.
    int value = -99;
    bool notice = !c.notice;
    std::string message;
    read_completion_file(value, notice, message, names_);
    EXPECT_EQ(value, c.status) << c.args[1];
    EXPECT_EQ(notice, c.notice) << c.args[1];
    EXPECT_EQ(message, c.message) << c.args[1];
    EXPECT_FALSE(slot_.exists("shared/done.tmp"));
  }
}

// The kit waits after writing its file, through guestkeeper's removal of
// it, until a new start sends the init data again.
TEST_F(GuestExchangeFilesTest, TemporaryExitReturnsOnlyOnTheNextStartsInitData) {
  FloppyIO host(slot_.path("floppy.img"));
  ASSERT_EQ(host.send_text("first start"), 11);  // not read by the guest: still raised
  SPAWNED_CHILD child;
  // start_kit() and not kit(), because this command blocks until the second send below and kit()
  // would wait for it forever.
  ASSERT_EQ(start_kit({"--device", slot_.path("floppy.img"), "temporary-exit", "600",
                       "later, please", "--notice"},
                      child),
            0);
  // If the file never appears, the loop ends after 30 seconds and the check for 600 fails instead
  // of the test hanging.
  const double deadline = monotonic_seconds() + 30;
  while (!has_temporary_exit_file(names_) && monotonic_seconds() < deadline) sleep_seconds(0.05);
  int delay = 0;
  bool notice = false;
  std::string message;
  read_temporary_exit_file(delay, notice, message, names_);
  EXPECT_EQ(delay, 600);
  EXPECT_TRUE(notice);
  EXPECT_EQ(message, "later, please");
  ASSERT_EQ(remove_temporary_exit_file(names_), 0);
  // Leaves the kit time to return wrongly on the removal alone; a waitpid() result of 0 then means
  // that it still runs.
  sleep_seconds(2.5);
  int status;
  EXPECT_EQ(waitpid(child.pid, &status, WNOHANG), 0) << "returned before the next start";

  ASSERT_EQ(host.send_text("second start"), 12);
  status = wait_child(child.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(GuestExchangeFilesTest, ProgressTrickleAndUploadArriveAsWritten) {
  // Both ends of the range and 0.25 are exact in binary, so the doubles can be compared with
  // EXPECT_EQ.
  for (const char* fraction : {"0", "0.25", "1"}) {
    ASSERT_EQ(kit({"progress", fraction}), 0) << fraction;
    double read = -1;
    ASSERT_TRUE(read_fraction_done_file(read, names_));
    EXPECT_EQ(read, atof(fraction)) << fraction;
  }
  std::string big;
  for (int i = 0; i < 40000; i++) big += std::to_string(i) + "\n";
  slot_.write("payload", big);
  ASSERT_EQ(kit({"upload", "u.dat", slot_.path("payload")}), 0);
  std::string out;
  ASSERT_EQ(read_guest_file("u.dat", out), 0);
  EXPECT_EQ(out, big);

  slot_.write("body", "<trickle>one</trickle>\n");
  ASSERT_EQ(kit({"trickle", "t.xml", slot_.path("body")}), 0);
  // guestkeeper has not taken it: the second one waits and gives up, and
  // the first is still there as written.
  slot_.write("body", "<trickle>two</trickle>\n");
  EXPECT_EQ(kit({"trickle", "t.xml", slot_.path("body"), "--timeout", "1.5"}), 1);
  ASSERT_EQ(read_guest_file("t.xml", out), 0);
  EXPECT_EQ(out, "<trickle>one</trickle>\n");
  // Deleting the file stands for guestkeeper taking the trickle; the same command that just gave
  // up then succeeds.
  ASSERT_EQ(delete_guest_file("t.xml"), 0);
  ASSERT_EQ(kit({"trickle", "t.xml", slot_.path("body"), "--timeout", "1.5"}), 0);
  ASSERT_EQ(read_guest_file("t.xml", out), 0);
  EXPECT_EQ(out, "<trickle>two</trickle>\n");
}

TEST_F(GuestExchangeFilesTest, BadInputWritesNothing) {
  // Status 2 goes with a value that does not parse or is out of range, 1 with a file name the kit
  // was not given or a payload it cannot open.
  static const struct {
    std::vector<std::string> args;
    int exit_status;
  } cases[] = {
      {{"progress", "1.5"}, 2},
      {{"progress", "half"}, 2},
      {{"finish", "zero"}, 2},
      {{"temporary-exit", "-1"}, 2},
      {{"trickle", "other.xml", "-"}, 1},
      {{"upload", "other.dat", "/dev/null"}, 1},
      {{"upload", "u.dat", "/no/such/file"}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kit(c.args), c.exit_status) << c.args[0] << " " << c.args[1];
  }
  // All cases share one slot, so a single look at the end covers them; u.dat is listed because its
  // name is accepted and only its source is missing.
  for (const char* name : {"progress", "done", "later", "other.xml", "other.dat", "u.dat"}) {
    EXPECT_FALSE(slot_.exists(std::string("shared/") + name)) << name;
  }
}

}  // namespace
