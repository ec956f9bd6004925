// Boots the real guest image (scripts/guest-image with boot-check-job.sh)
// under QEMU and plays guestkeeper's part by hand: the init data through
// the floppy channel, the guest's files read with guestkeeper's own readers
// from the 9p share, snapshots through QMP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "driver/guest_exchange.h"
#include "driver/guest_files.h"
#include "floppyio/floppy_io.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/lib_test_util.h"
#include "tests/real_guest/qemu_guest.h"
#include "vm/vbox_base.h"

namespace {

using FloppyIONS::F_KEEP_CONTENTS;
using FloppyIONS::F_NOCREATE;
using FloppyIONS::FloppyIO;
using real_guest::QEMU_GUEST;
using real_guest::QEMU_GUEST_OPTIONS;

// Generous for TCG on a loaded two-core machine (about 10 s unloaded).
constexpr double kBootSeconds = 180;
constexpr double kStepSeconds = 180;

// "1\n2\n...\nN\n", as busybox seq writes it.
std::string numbers_to(int last) {
  std::string out;
  for (int i = 1; i <= last; i++) out += std::to_string(i) + "\n";
  return out;
}

std::string init_data_text(const std::string& marker, size_t filler) {
  return "<app_init_data>\n<user_name>" + marker + "</user_name>\n<project_preferences>" +
         std::string(filler, 'p') + "</project_preferences>\n</app_init_data>\n";
}

class RealGuestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (real_guest::qemu_system_binary().empty()) {
      GTEST_SKIP() << "qemu-system-x86_64 and qemu-img are not installed: the real guest is "
                      "not booted (scripts/deps installs them)";
    }
    ASSERT_TRUE(slot_.ok());
    ASSERT_EQ(mkdir("shared", 0755), 0);
    std::string error;
    ASSERT_EQ(real_guest::convert_to_qcow2(GK_REAL_GUEST_IMAGE, slot_.path("disk.qcow2"), error), 0)
        << error;
    FloppyIO host(slot_.path("floppy.img"));  // as guestkeeper makes it: zeroed
    ASSERT_TRUE(host.is_ready());
    forget_guest_file_refusals();
  }

  void TearDown() override {
    if (!HasFailure()) return;
    printf("--- guest console ---\n%s\n--- end of console ---\n", vm_.console().c_str());
  }

  QEMU_GUEST_OPTIONS options() {
    QEMU_GUEST_OPTIONS o;
    o.disk = slot_.path("disk.qcow2");
    o.floppy = slot_.path("floppy.img");
    o.shared_dir = slot_.path("shared");
    return o;
  }

  void boot(const std::string& plan) {
    slot_.write("shared/plan", plan + "\n");
    std::string error;
    ASSERT_TRUE(vm_.start(options(), error)) << error;
    const double start = monotonic_seconds();
    ASSERT_TRUE(wait_for_file("booted", kBootSeconds)) << "the guest did not boot";
    boot_seconds_ = monotonic_seconds() - start;
    printf("guest booted in %.1f s\n", boot_seconds_);
  }

  // The host's end of the channel, as guestkeeper writes it: the image
  // rewritten, no media change announced (one that lands while the guest
  // reads the drive hangs that read for ever).
  void send_init_data(const std::string& text) {
    FloppyIO host(slot_.path("floppy.img"), F_NOCREATE | F_KEEP_CONTENTS);
    ASSERT_EQ(host.send_text(text), static_cast<int>(text.size()));
  }

  bool wait_for_file(const std::string& name, double seconds = kStepSeconds) {
    return real_guest::wait_until(vm_, seconds, [&] { return slot_.exists("shared/" + name); });
  }

  std::string guest_file(const std::string& name) {
    std::string out;
    EXPECT_EQ(read_guest_file(name, out), 0) << name;
    return out;
  }

  // Retries while the guest may still hold the share mounted for a moment
  // after its last write.
  bool snapshot_when_unmounted(const std::string& tag, std::string& error) {
    const double deadline = monotonic_seconds() + 10;
    do {
      if (vm_.snapshot_job("snapshot-save", tag, error)) return true;
      sleep_seconds(0.5);
    } while (monotonic_seconds() < deadline);
    return false;
  }

  lib_test::ScopedSlot slot_;
  QEMU_GUEST vm_{slot_.dir()};
  vboxmanage::VBOX_VM names_;  // the job's file names, for the driver's readers
  double boot_seconds_ = 0;
};

// One boot: init data twice (the second time longer, past the guest's
// cache), then progress, two trickles, an upload and a large completion
// message read in a loop, all with the names from the job file.
TEST_F(RealGuestTest, GuestFilesReachGuestkeeperWhole) {
  slot_.write("shared/vbox_job.xml",
              "<vbox_job>\n"
              "  <completion_trigger_file>finished</completion_trigger_file>\n"
              "  <fraction_done_filename>progress</fraction_done_filename>\n"
              "  <trickle_trigger_file>t.xml</trickle_trigger_file>\n"
              "  <intermediate_upload_file>result.dat</intermediate_upload_file>\n"
              "</vbox_job>\n");
  names_.completion_trigger_file = "finished";
  names_.fraction_done_filename = "progress";
  const std::string first = init_data_text("alice", 3000);
  const std::string second = init_data_text("bob, the second and longer text", 12000);
  {
    FloppyIO host(slot_.path("floppy.img"), F_NOCREATE | F_KEEP_CONTENTS);
    ASSERT_EQ(host.send_text(first), static_cast<int>(first.size()));
  }
  boot("exchange");

  // While the share is mounted QEMU refuses to snapshot: the check the
  // transient test relies on can fail.
  std::string error;
  EXPECT_FALSE(vm_.snapshot_job("snapshot-save", "mounted", error));
  EXPECT_NE(error.find("Migration is disabled"), std::string::npos) << error;

  ASSERT_TRUE(wait_for_file("init1.out"));
  EXPECT_EQ(guest_file("init1.out"), first);
  // The guest sees past its cache by itself, as it must under a host that
  // only rewrites the image (O_DIRECT alone is not enough: the floppy
  // driver's track buffer answers; FDFLUSH drops it).
  send_init_data(second);
  ASSERT_TRUE(wait_for_file("init2.out")) << "the guest did not see the second init data";
  EXPECT_EQ(guest_file("init2.out"), second);

  std::set<double> progress_seen;
  ASSERT_TRUE(real_guest::wait_until(vm_, kStepSeconds, [&] {
    double fraction = -1;
    if (read_fraction_done_file(fraction, names_)) progress_seen.insert(fraction);
    return fraction == 0.5;
  }));
  for (double p : progress_seen) EXPECT_TRUE(p == 0.25 || p == 0.5) << p;

  ASSERT_TRUE(wait_for_file("t.xml"));
  sleep_seconds(1.5);  // the second trickle is waiting meanwhile
  EXPECT_EQ(guest_file("t.xml"), "first trickle\n");
  ASSERT_EQ(delete_guest_file("t.xml"), 0);  // as guestkeeper does once it sent it
  ASSERT_TRUE(wait_for_file("t.xml"));
  EXPECT_EQ(guest_file("t.xml"), "second trickle\n");
  ASSERT_TRUE(wait_for_file("undefined.status"));
  EXPECT_EQ(guest_file("undefined.status"), "1\n") << "a trickle name the job lacks";
  EXPECT_FALSE(slot_.exists("shared/undefined.xml"));

  ASSERT_TRUE(wait_for_file("result.dat"));
  EXPECT_EQ(guest_file("result.dat"), numbers_to(50000));

  // guestkeeper looks once a second; this looks as fast as it can until
  // the guest has powered off. Every look that finds the file reads it all.
  const std::string message = numbers_to(120000);
  int reads = 0, partial = 0;
  const double deadline = monotonic_seconds() + kStepSeconds;
  while ((vm_.running() || reads == 0) && monotonic_seconds() < deadline) {
    if (!has_completion_file(names_)) {
      if (!vm_.running()) break;
      continue;
    }
    int status = -1;
    bool notice = false;
    std::string text;
    read_completion_file(status, notice, text, names_);
    reads++;
    if (status != 7 || !notice || text != message) partial++;
  }
  printf("completion file read %d times\n", reads);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(partial, 0) << "reads that saw a part of the completion file";
  EXPECT_TRUE(vm_.wait_exit(30)) << "the guest did not power off after its script";
}

// One boot with the share mounted only while writing: QEMU can snapshot
// the guest between writes, and temporary-exit returns only in the VM
// resumed from the snapshot, when the new start sends its init data.
TEST_F(RealGuestTest, TransientGuestIsSnapshottedAndResumed) {
  names_.completion_trigger_file = "done";
  names_.temporary_exit_trigger_file = "later";
  names_.fraction_done_filename = "progress";
  boot("transient");

  ASSERT_TRUE(wait_for_file("progress"));
  double fraction = 0;
  ASSERT_TRUE(read_fraction_done_file(fraction, names_));
  EXPECT_EQ(fraction, 0.3);
  std::string error;
  ASSERT_TRUE(snapshot_when_unmounted("between-writes", error)) << error;
  send_init_data("go");

  ASSERT_TRUE(wait_for_file("later"));
  int delay = 0;
  bool notice = false;
  std::string message;
  read_temporary_exit_file(delay, notice, message, names_);
  EXPECT_EQ(delay, 60);
  EXPECT_TRUE(notice);
  EXPECT_EQ(message, "back in a minute");
  ASSERT_EQ(remove_temporary_exit_file(names_), 0);  // guestkeeper's order: remove, snapshot, off
  ASSERT_TRUE(snapshot_when_unmounted("temporary-exit", error)) << error;
  sleep_seconds(2);
  EXPECT_FALSE(slot_.exists("shared/done")) << "temporary-exit returned before the resume";
  ASSERT_TRUE(vm_.qmp("{\"execute\": \"quit\"}", error)) << error;
  ASSERT_TRUE(vm_.wait_exit(30));

  // The next start: a fresh QEMU, the snapshot loaded before the CPU runs,
  // then the init data as guestkeeper sends it once the VM is online.
  QEMU_GUEST_OPTIONS resumed = options();
  resumed.paused = true;
  const double resume_start = monotonic_seconds();
  ASSERT_TRUE(vm_.start(resumed, error)) << error;
  ASSERT_TRUE(vm_.snapshot_job("snapshot-load", "temporary-exit", error)) << error;
  ASSERT_TRUE(vm_.qmp("{\"execute\": \"cont\"}", error)) << error;
  send_init_data("the second start");
  ASSERT_TRUE(wait_for_file("done"));
  printf("resumed guest finished %.1f s after the new start\n", monotonic_seconds() - resume_start);
  int status = -1;
  read_completion_file(status, notice, message, names_);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(message, "resumed with the second start");
  EXPECT_TRUE(vm_.wait_exit(30));
}

// A disk that boots nothing: the wait for the guest gives up within its
// bound, and no QEMU process is left.
TEST_F(RealGuestTest, AGuestThatNeverBootsFailsWithinTheBound) {
  std::string error;
  ASSERT_TRUE(lib_test::write_file(slot_.path("empty.raw"), std::string(1 << 20, '\0')));
  ASSERT_EQ(real_guest::convert_to_qcow2(slot_.path("empty.raw"), slot_.path("disk.qcow2"), error),
            0)
      << error;
  ASSERT_TRUE(vm_.start(options(), error)) << error;
  const pid_t pid = vm_.pid();
  const double start = monotonic_seconds();
  EXPECT_FALSE(wait_for_file("booted", 15));
  EXPECT_LT(monotonic_seconds() - start, 20);
  vm_.kill_now();
  EXPECT_EQ(kill(-pid, 0), -1) << "a process of QEMU's group outlived its test";
}

}  // namespace
