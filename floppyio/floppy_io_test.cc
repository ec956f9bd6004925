/*
 * Exercises the image channel on a real file in a temporary directory, checking both what the
 * calls return and the exact bytes they leave on disk. Most tests lay out an image with make_image
 * and write_image, open a FloppyIO on it, make one call or a short exchange, and compare image()
 * with the expected layout. Others cover time-outs, nested error texts, the throwing mode, and a
 * host and a guest process talking over one image. Tests and channels share nothing but the file,
 * so the flags used to open it decide whether prepared bytes survive.
 */
#include "floppyio/floppy_io.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "gtest/gtest.h"
#include "lib/lib_test_util.h"

namespace FloppyIONS {
namespace {

// Repeated from floppy_io.cc, whose constants are local to it, so a layout change must be made in
// both: 2 * 14335 + 2 control bytes = 28672.
constexpr int kImage = 28672;
constexpr int kArea = 14335;
// The tests compare whole error strings, so these texts must match those in floppy_io.cc to the
// letter.
const char kTimedOut[] = "Timed-out while waiting for sync!";
const char kNotReady[] = "Stream is not ready!";
const char kCreateFailed[] = "Error while creating floppy I/O file!";
const char kNoCreateFailed[] =
    "Error while creating floppy I/O file, because it wasn't found even "
    "though F_NOCREATE was specified!";

// The whole image from its four parts, as the host sees it.
std::string make_image(const std::string& to_guest, const std::string& to_host,
                       char to_guest_control, char to_host_control) {
  // Starting from zeros gives each short text its NUL padding. Each replace swaps equal lengths,
  // so the size stays 28672 as long as a text fits its area.
  std::string image(kImage, '\0');
  image.replace(0, to_guest.size(), to_guest);
  image.replace(kArea, to_host.size(), to_host);
  image[28670] = to_guest_control;
  image[28671] = to_host_control;
  return image;
}

class FloppyIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running; with an empty directory the image
    // path would become /floppy.img.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    path_ = dir_ + "/floppy.img";
  }

  std::string image() const {
    // Opened afresh on each call, so it also sees what a still open channel has written, since the
    // channel keeps no buffer. A missing file reads as an empty string.
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void write_image(const std::string& bytes) const {
    // Rewrites the file in place, and the stream's destructor flushes it before the test goes on.
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), bytes.size());
  }
  bool image_exists() const { return std::filesystem::exists(path_); }

  lib_test::TempDir tmp_;
  std::string dir_;
  std::string path_;
};

TEST_F(FloppyIOTest, OpeningCreatesTruncatesOrKeepsTheImage) {
  // Longer than the image on purpose: the 11328 bytes past 28672 survive zeroing but not
  // truncation, which tells the two apart.
  const std::string xs(40000, 'x');
  static const struct {
    const char* name;
    int flags;
    bool existing;  // image of 40000 'x' present before opening
    std::string expected;
  } cases[] = {
      {"missing, flags 0", 0, false, std::string(kImage, '\0')},
      {"longer image, flags 0", 0, true, std::string(kImage, '\0')},
      {"keep without nocreate still truncates", F_KEEP_CONTENTS, true, ""},
      {"nocreate zeroes without truncating", F_NOCREATE, true,
       std::string(kImage, '\0') + std::string(40000 - kImage, 'x')},
      {"nocreate keep leaves it as it is", F_NOCREATE | F_KEEP_CONTENTS, true, xs},
      {"nocreate keep on a missing image zeroes it", F_NOCREATE | F_KEEP_CONTENTS, false,
       std::string(kImage, '\0')},
      {"throw nocreate on a missing image creates it", F_THROW | F_NOCREATE | F_KEEP_CONTENTS,
       false, std::string(kImage, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    if (c.existing) write_image(xs);
    {
      FloppyIO floppy(path_, c.flags);
      // Holds even for the case that leaves a file of 0 bytes: opening reads nothing, so the short
      // image has not yet failed.
      EXPECT_TRUE(floppy.is_ready());
      EXPECT_EQ(floppy.last_error_code, 0);
      EXPECT_EQ(floppy.last_error_text, "");
    }
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not tens of thousands of
    // bytes.
    EXPECT_TRUE(image() == c.expected) << "image size " << image().size();
  }
}

TEST_F(FloppyIOTest, SendFillsOwnAreaAndRaisesOwnControlByte) {
  // Larger than an area, so the send cuts it to min(20000, 14335 - 1) = 14334 bytes and the last
  // byte of the area stays NUL.
  const std::string long_text(20000, 'a');
  const std::string fill(kArea, 'x');
  static const struct {
    const char* name;
    int side;
    const std::string* text;
    int expected;
  } cases[] = {
      {"host, long text is cut", 0, &long_text, 14334},
      {"guest, long text is cut", F_GUEST_SIDE, &long_text, 14334},
      {"host, empty text", 0, nullptr, 0},
      {"guest, empty text", F_GUEST_SIDE, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.text ? *c.text : "";
    // Both areas full of old bytes, both control bytes 'x': a send must
    // replace its own whole area and byte and touch nothing else.
    write_image(make_image(fill, fill, 'x', 'x'));
    // Both flags are needed: without F_NOCREATE the open would truncate the prepared bytes, and
    // without F_KEEP_CONTENTS it would zero them.
    FloppyIO floppy(path_, c.side | F_NOCREATE | F_KEEP_CONTENTS);
    EXPECT_EQ(floppy.send_text(text), c.expected);
    EXPECT_TRUE(floppy.is_ready());

    const std::string sent = text.substr(0, c.expected);
    const std::string expected =
        c.side ? make_image(fill, sent, 'x', 1) : make_image(sent, fill, 1, 'x');
    EXPECT_TRUE(image() == expected);
  }
}

TEST_F(FloppyIOTest, ReceiveReadsPeerAreaAndLowersPeerControlByte) {
  // The search for a NUL then runs to the end of the area and yields 14335 bytes, one more than
  // send_text ever writes.
  const std::string full(kArea, 'b');  // no room left for a NUL
  static const struct {
    const char* name;
    int side;
    // Held as std::string because one case has a NUL inside, which a plain C string would end at.
    std::string area;
    std::string expected;
  } cases[] = {
      {"host, text", 0, "reply", "reply"},
      {"guest, text", F_GUEST_SIDE, "order", "order"},
      {"host, text stops at the first NUL", 0, std::string("ab\0cd", 5), "ab"},
      {"host, area without NUL", 0, full, full},
      {"host, empty area", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The receiver's own area and control byte are filled too, so reading the wrong area or
    // lowering the wrong byte shows up.
    const std::string own(kArea, 'o');
    write_image(c.side ? make_image(c.area, own, 1, 1) : make_image(own, c.area, 1, 1));
    FloppyIO floppy(path_, c.side | F_NOCREATE | F_KEEP_CONTENTS);
    std::string out = "stale";
    EXPECT_EQ(floppy.receive_text(out), static_cast<int>(c.expected.size()));
    EXPECT_TRUE(out == c.expected) << out.size();
    const std::string expected =
        c.side ? make_image(c.area, own, 0, 1) : make_image(own, c.area, 1, 0);
    EXPECT_TRUE(image() == expected);
  }
}

TEST_F(FloppyIOTest, ReceiveRightAfterCreationIsEmpty) {
  // Without F_SYNC_WAIT a receive does not look at the control byte, so a zeroed image counts as a
  // successful message of length 0.
  FloppyIO floppy(path_, 0);
  std::string out = "stale";
  EXPECT_EQ(floppy.receive_text(out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(image(), std::string(kImage, '\0'));
}

TEST_F(FloppyIOTest, BothEndsOfOneImageTalk) {
  FloppyIO host(path_, 0);
  // The host must open first: its flags truncate and zero the image, while the guest's leave it as
  // found.
  FloppyIO guest(path_, F_GUEST_SIDE | F_NOCREATE | F_KEEP_CONTENTS);
  std::string out;
  // The second text is shorter, so a send that did not zero the rest of its area would be received
  // as "secondorder".
  for (const std::string round : {"first order", "second"}) {
    ASSERT_EQ(host.send_text(round), static_cast<int>(round.size()));
    ASSERT_EQ(guest.receive_text(out), static_cast<int>(round.size()));
    EXPECT_EQ(out, round);
    ASSERT_EQ(guest.send_text("ack " + round), static_cast<int>(round.size()) + 4);
    ASSERT_EQ(host.receive_text(out), static_cast<int>(round.size()) + 4);
    EXPECT_EQ(out, "ack " + round);
  }
  EXPECT_EQ(image(), make_image("second", "ack second", 0, 0));
}

TEST_F(FloppyIOTest, SyncTimeOutLeavesChannelNotReadyUntilCleared) {
  FloppyIO floppy(path_, F_SYNC_WAIT);
  // The deadline is cut to whole seconds and must be passed, so 1 means between one and two
  // seconds: a wait begun at 10.9 ends once the clock reads 12.
  floppy.timeout_seconds = 1;
  EXPECT_EQ(floppy.send_text("nobody takes this"), -2);
  EXPECT_EQ(floppy.last_error_code, -2);
  EXPECT_EQ(floppy.last_error_text, kTimedOut);
  EXPECT_FALSE(floppy.is_ready());
  // The message itself was delivered; only the hand-shake failed.
  EXPECT_EQ(image(), make_image("nobody takes this", "", 1, 0));

  std::string out = "kept";
  // Refused before anything is written, yet both refusals are recorded, which brings the count to
  // 3.
  EXPECT_EQ(floppy.send_text("again"), -4);
  EXPECT_EQ(floppy.receive_text(out), -4);
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(floppy.last_error_code, -4);
  // The brackets hold the error that began the run; the -4 in between is only counted.
  EXPECT_EQ(floppy.last_error_text,
            std::string(kNotReady) + " (" + kTimedOut + "; 3 errors in all)");
  EXPECT_EQ(floppy.error_count, 3);

  // Clears the recorded state only. The image still has byte 28670 raised, but the host's receive
  // waits on byte 28671, which is still 0.
  floppy.clear_error();
  EXPECT_TRUE(floppy.is_ready());
  EXPECT_EQ(floppy.last_error_text, "");
  EXPECT_EQ(floppy.error_count, 0);
  EXPECT_EQ(floppy.receive_text(out), -2);  // the guest never raised its byte
  EXPECT_EQ(floppy.last_error_text, kTimedOut);
}

// A driver polls a broken channel once a second for days: the error text
// must not grow with every poll.
TEST_F(FloppyIOTest, PollingABrokenChannelKeepsTheErrorTextShort) {
  FloppyIO broken(dir_ + "/missing/floppy.img", 0);
  std::string out;
  for (int i = 0; i < 20000; i++) ASSERT_EQ(broken.receive_text(out), -4);
  // The failed open in the constructor is the first error, and each of the 20000 polls adds one.
  EXPECT_EQ(broken.error_count, 20001);
  EXPECT_EQ(broken.last_error_text,
            std::string(kNotReady) + " (" + kCreateFailed + "; 20001 errors in all)");
}

TEST_F(FloppyIOTest, StringReceiveReturnsLastGoodTextAfterAnError) {
  write_image(make_image("", "first", 0, 1));
  FloppyIO floppy(path_, F_NOCREATE | F_KEEP_CONTENTS);
  EXPECT_EQ(floppy.receive_text(), "first");

  // sync_wait is read at each call, so it can be switched on later. The receive above lowered the
  // control byte, so this one times out.
  floppy.sync_wait = true;
  floppy.timeout_seconds = 1;
  // The returned text is the same as after a success; only last_error_code tells them apart.
  EXPECT_EQ(floppy.receive_text(), "first");
  EXPECT_EQ(floppy.last_error_code, -2);

  // The buffer is shared by every channel of the process.
  FloppyIO broken(dir_ + "/missing/floppy.img", 0);
  EXPECT_EQ(broken.receive_text(), "first");
  EXPECT_EQ(broken.last_error_code, -4);
}

TEST_F(FloppyIOTest, ImageThatCannotBeOpenedGivesMinusThree) {
  static const struct {
    int flags;
    const char* text;
  } cases[] = {
      {0, kCreateFailed},
      {F_KEEP_CONTENTS | F_SYNC_WAIT, kCreateFailed},
      {F_NOCREATE, kNoCreateFailed},
      {F_NOCREATE | F_KEEP_CONTENTS | F_GUEST_SIDE, kNoCreateFailed},
  };
  // The parent directories are missing, so the creation retry under F_NOCREATE fails as well as
  // the first open.
  const std::string path = dir_ + "/no/such/dir/floppy.img";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    FloppyIO floppy(path, c.flags);
    EXPECT_FALSE(floppy.is_ready());
    EXPECT_EQ(floppy.last_error_code, -3);
    EXPECT_EQ(floppy.last_error_text, c.text);
    EXPECT_EQ(floppy.send_text("x"), -4);
    // With exactly two errors the brackets hold the first text without a count.
    EXPECT_EQ(floppy.last_error_text, std::string(kNotReady) + " (" + c.text + ")");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST_F(FloppyIOTest, ImageCutShortIsAStreamFailureNotAMessage) {
  static const struct {
    int flags;
    const char* text;
  } cases[] = {
      {0, "I/O Stream reported no-good state while receiving!"},
      {F_SYNC_WAIT, "I/O Stream reported no-good state while waiting for sync!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    // Both the input area at 14335 and the control byte at 28671 lie past the end, so a plain
    // receive fails on the area and a waiting one on the control byte.
    write_image(std::string(100, 'y'));
    FloppyIO floppy(path_, c.flags | F_NOCREATE | F_KEEP_CONTENTS);
    std::string out = "kept";
    EXPECT_EQ(floppy.receive_text(out), -1);
    EXPECT_EQ(floppy.last_error_text, c.text);
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(floppy.is_ready());
  }
}

TEST_F(FloppyIOTest, ThrowFlagRaisesFloppyIOException) {
  struct Outcome {
    bool thrown = false;
    int code = 0;
    std::string message, what;
  };
  // Catches only FloppyIOException. Any other exception passes through and fails the test, and an
  // operation that does not throw leaves the default Outcome.
  auto capture = [](auto&& operation) {
    Outcome o;
    try {
      operation();
    } catch (const FloppyIOException& e) {
      o = {true, e.code, e.message, e.what()};
    }
    return o;
  };

  const std::string bad_path = dir_ + "/no/such/dir/floppy.img";
  Outcome open = capture([&] { FloppyIO f(bad_path, F_THROW); });
  EXPECT_TRUE(open.thrown);
  EXPECT_EQ(open.code, -3);
  EXPECT_EQ(open.message, kCreateFailed);
  EXPECT_EQ(open.what, std::string(kCreateFailed) + ". Error code = -3");

  Outcome nocreate = capture([&] { FloppyIO f(bad_path, F_THROW | F_NOCREATE); });
  EXPECT_EQ(nocreate.code, -3);
  EXPECT_EQ(nocreate.message, kNoCreateFailed);

  FloppyIO floppy(path_, F_THROW | F_SYNC_WAIT);
  floppy.timeout_seconds = 1;
  Outcome timeout = capture([&] { floppy.send_text("x"); });
  EXPECT_EQ(timeout.code, -2);
  EXPECT_EQ(timeout.what, std::string(kTimedOut) + ". Error code = -2");
  // Only the newest message travels in the exception; the channel nests.
  Outcome again = capture([&] { floppy.send_text("x"); });
  EXPECT_EQ(again.what, std::string(kNotReady) + ". Error code = -4");
  // record_error updates the fields before it throws, so the channel keeps its history although
  // the caller got an exception.
  EXPECT_EQ(floppy.last_error_text, std::string(kNotReady) + " (" + kTimedOut + ")");

  // A failing stream throws the stream's own exception.
  write_image(std::string(100, 'y'));
  FloppyIO short_image(path_, F_THROW | F_NOCREATE | F_KEEP_CONTENTS);
  std::string out;
  // The stream throws inside read_at, before receive_text can reach record_error, hence the
  // different type.
  EXPECT_THROW(short_image.receive_text(out), std::ios_base::failure);
}

// Exit statuses of the guest child, so a failure says where it stopped.
enum GuestResult { kGuestOk, kGuestNotReady, kGuestReceive, kGuestSend };

// Runs in the forked child, where a failed gtest check would not reach the parent's results, so it
// reports through its return value.
int run_guest(const std::string& path, int rounds) {
  // The host may have sent the first order before this open, so the contents must be kept.
  FloppyIO guest(path, F_GUEST_SIDE | F_NOCREATE | F_KEEP_CONTENTS | F_SYNC_WAIT);
  guest.timeout_seconds = 30;
  if (!guest.is_ready()) return kGuestNotReady;
  for (int i = 0; i < rounds; ++i) {
    std::string order;
    // An error code is negative and can never equal a size, so this one comparison also catches
    // failures.
    if (guest.receive_text(order) != static_cast<int>(order.size()) ||
        order != "order " + std::to_string(i)) {
      return kGuestReceive;
    }
    const std::string reply = "done " + order;
    // Waits until the host has taken the reply, so the child does not finish with a message still
    // pending.
    if (guest.send_text(reply) != static_cast<int>(reply.size())) {
      return kGuestSend;
    }
  }
  return kGuestOk;
}

TEST_F(FloppyIOTest, HostAndGuestProcessesExchangeWithSyncWait) {
  const int rounds = 3;
  // Created before the fork, so the image exists and is zeroed by the time the child opens it.
  FloppyIO host(path_, F_SYNC_WAIT);
  host.timeout_seconds = 30;
  ASSERT_TRUE(host.is_ready());

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit skips the destructors of the child's copies of the host channel and the fixture, which
  // belong to the parent.
  if (child == 0) _exit(run_guest(path_, rounds));

  for (int i = 0; i < rounds; ++i) {
    const std::string order = "order " + std::to_string(i);
    // Returns only once the guest has taken the order.
    EXPECT_EQ(host.send_text(order), static_cast<int>(order.size())) << host.last_error_text;
    std::string reply;
    EXPECT_EQ(host.receive_text(reply), static_cast<int>(order.size()) + 5) << host.last_error_text;
    EXPECT_EQ(reply, "done " + order);
  }

  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kGuestOk);
  // Every message taken: both control bytes are down again.
  const std::string final_image = image();
  // Fatal, because the indexing below needs the full size.
  ASSERT_EQ(final_image.size(), static_cast<size_t>(kImage));
  EXPECT_EQ(final_image[28670], 0);
  EXPECT_EQ(final_image[28671], 0);
}

}  // namespace
}  // namespace FloppyIONS
