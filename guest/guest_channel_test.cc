/*
 * Plays both ends of the channel on an image file: a FloppyIO acts as the host and a GUEST_CHANNEL
 * as the guest. The tests follow a message from sending to the lowered flag, race the guest
 * against a host that keeps rewriting, and try a device that does not exist.
 */
#include "guest/guest_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "floppyio/floppy_io.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/lib_test_util.h"

namespace {

using FloppyIONS::F_KEEP_CONTENTS;
using FloppyIONS::F_NOCREATE;
using FloppyIONS::FloppyIO;

class GuestChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(slot_.ok());
    image_ = slot_.path("floppy.img");
    FloppyIO host(image_);  // as guestkeeper makes it: created and zeroed
    ASSERT_TRUE(host.is_ready());
  }
  void host_sends(const std::string& text) {
    // Both flags keep the existing image, so a send changes what earlier steps left there instead
    // of starting from zeros.
    FloppyIO host(image_, F_NOCREATE | F_KEEP_CONTENTS);
    ASSERT_EQ(host.send_text(text), static_cast<int>(text.size()));
  }
  lib_test::ScopedSlot slot_{false};
  std::string image_;
  std::string error_;
};

TEST_F(GuestChannelTest, ReceivesTheHostsMessageAndMarksItTaken) {
  GUEST_CHANNEL guest(image_);
  ASSERT_TRUE(guest.ok());
  std::string text;
  EXPECT_EQ(guest.receive(0.5, text, error_), E_TIMEOUT) << "nothing sent yet";

  // 16 + 9000 + 18 = 9034 bytes, so the message spans many 512-byte sectors.
  const std::string message = "<app_init_data>\n" + std::string(9000, 'x') + "\n</app_init_data>\n";
  host_sends(message);
  ASSERT_EQ(guest.receive(2, text, error_), 0) << error_;
  EXPECT_EQ(text, message);

  ASSERT_EQ(guest.lower_host_flag(error_), 0) << error_;
  bool flag = true;
  ASSERT_EQ(guest.look(flag, text, error_), 0) << error_;
  EXPECT_FALSE(flag);
  EXPECT_EQ(text, message) << "lowering the flag leaves the message";
  // The host end sees its flag lowered; the guest's own area is untouched.
  FloppyIO host(image_, F_NOCREATE | F_KEEP_CONTENTS);
  std::string from_guest;
  EXPECT_EQ(host.receive_text(from_guest), 0);

  // Much shorter than the first message, so leftover bytes of that one would show in the
  // comparison.
  host_sends("second");
  ASSERT_EQ(guest.receive(2, text, error_), 0) << error_;
  EXPECT_EQ(text, "second");
}

// A host still rewriting its message: no two reads 0.2 s apart agree until
// it stops, so only its last message is returned, never one in between.
TEST_F(GuestChannelTest, AMessageStillChangingIsNotReturned) {
  std::atomic<bool> writing{true};
  std::thread host([&] {
    const double end = monotonic_seconds() + 1.5;
    for (int n = 0; monotonic_seconds() < end; n++) {
      host_sends("message " + std::to_string(n));
      // Several rewrites fit into the 0.2 s between the guest's two reads, so those reads differ
      // while this loop runs.
      sleep_seconds(0.03);
    }
    host_sends("final");
    writing = false;
  });
  GUEST_CHANNEL guest(image_);
  std::string text;
  int rc = guest.receive(20, text, error_);
  // Sampled before join(), after which it would be false in any case.
  const bool host_was_writing = writing;
  host.join();
  ASSERT_EQ(rc, 0) << error_;
  EXPECT_EQ(text, "final");
  EXPECT_FALSE(host_was_writing);
}

TEST_F(GuestChannelTest, AMissingDeviceFailsWithItsName) {
  GUEST_CHANNEL guest(slot_.path("no-such-device"));
  std::string text;
  const double start = monotonic_seconds();
  // The open error lasts to the deadline, so it is returned in place of E_TIMEOUT.
  EXPECT_EQ(guest.receive(0.5, text, error_), E_FOPEN);
  EXPECT_LT(monotonic_seconds() - start, 5);
  EXPECT_NE(error_.find("no-such-device"), std::string::npos) << error_;
  EXPECT_EQ(guest.lower_host_flag(error_), E_FOPEN);
}

}  // namespace
