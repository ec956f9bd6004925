// Intermediate uploads: what the client sends is the file guestkeeper
// checked, whatever the guest does to shared/ afterwards.
#include "driver/upload_staging.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "driver/guest_exchange.h"
#include "driver/guest_files.h"
#include "emulator/client/slot_mailbox.h"
#include "lib/lib_test_util.h"
#include "runtime/runtime_state.h"
#include "vm/vbox_base.h"

namespace {

const char kName[] = "partial_result.dat";

class UploadStagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(slot_.ok());
    ASSERT_EQ(mkdir("shared", 0755), 0);
    ASSERT_EQ(mkdir("outbox", 0755), 0);
    // As the client prepares the slot: the logical name links into shared/.
    slot_.write(kName, std::string("<soft_link>shared/") + kName + "</soft_link>\n");
    forget_guest_file_refusals();
    vm_.intermediate_upload_files = {{kName}};
  }

  // One scan by the driver, then the client serves what was asked;
  // returns the bytes that reached the outbox ("" when nothing went).
  std::string scan_and_serve() {
    check_intermediate_uploads(vm_);
    std::vector<UPLOAD_RECORD> served =
        serve_upload_requests(slot_.dir(), slot_.path("outbox"), UPLOAD_POLICY());
    if (served.empty() || served[0].path.empty()) return "";
    std::string sent = lib_test::read_file(served[0].path);
    unlink(served[0].path.c_str());
    return sent;
  }

  lib_test::ScopedSlot slot_;
  vboxmanage::VBOX_VM vm_;
};

// The guest flips its upload file between a regular file and a link to a
// host file as fast as it can while guestkeeper asks for uploads.
TEST_F(UploadStagingTest, FlipsToALinkNeverSendTheSecret) {
  slot_.write("secret.txt", "SECRET host file");
  std::atomic<bool> stop{false};
  std::atomic<int> flips{0};
  std::thread guest([&stop, &flips] {
    while (!stop) {
      lib_test::write_file("shared/plain.tmp", "guest result");
      rename("shared/plain.tmp", (std::string("shared/") + kName).c_str());
      symlink("../secret.txt", "shared/link.tmp");
      rename("shared/link.tmp", (std::string("shared/") + kName).c_str());
      ++flips;
    }
  });
  while (flips == 0) std::this_thread::yield();
  // Rounds until 100 uploads went out, the flips running all along.
  int sent_count = 0, rounds = 0;
  lib_test::StderrCapture log;  // a request and a refusal per round
  for (; sent_count < 100 && rounds < 100000; ++rounds) {
    vm_.intermediate_upload_files[0] = {kName};
    forget_guest_file_refusals();
    std::string sent = scan_and_serve();
    if (sent.empty()) continue;
    ++sent_count;
    EXPECT_EQ(sent, "guest result") << "round " << rounds;
  }
  const int flipped = flips;
  stop = true;
  guest.join();
  log.text();
  EXPECT_GT(flipped, 10) << "the guest hardly flipped";
  EXPECT_EQ(sent_count, 100) << "too few rounds asked for an upload";
}

TEST_F(UploadStagingTest, TheCopyIsTheFileAsCheckedAndGoesOnceAnswered) {
  lib_test::write_file(std::string("shared/") + kName, "first");
  lib_test::StderrCapture log;
  check_intermediate_uploads(vm_);
  ASSERT_TRUE(vm_.intermediate_upload_files[0].reported);
  EXPECT_EQ(slot_.read(kName), std::string("<soft_link>vbox_uploads/") + kName + "</soft_link>\n");
  // Written through the same name afterwards: not the bytes asked for.
  lib_test::write_file(std::string("shared/") + kName, "changed");
  EXPECT_EQ(slot_.read(std::string("vbox_uploads/") + kName), "first");
  struct stat st;
  ASSERT_EQ(stat("vbox_uploads", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::vector<UPLOAD_RECORD> served =
      serve_upload_requests(slot_.dir(), slot_.path("outbox"), UPLOAD_POLICY());
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(lib_test::read_file(served[0].path), "first");
  handle_upload_file_status();
  check_intermediate_uploads(vm_);
  EXPECT_TRUE(vm_.intermediate_upload_files[0].ignore);
  EXPECT_FALSE(slot_.exists(std::string("vbox_uploads/") + kName));
  log.text();
}

TEST_F(UploadStagingTest, SizeLimitAndUnstageableNamesAreRefusedAndLogged) {
  static const struct {
    const char* name;
    size_t size;
    double limit_mb;
    const char* logged;  // the one line, after the log prefix
  } cases[] = {
      {kName, 1024 * 1024, 1, nullptr},
      {kName, 1024 * 1024 + 1, 1,
       "ERROR: Intermediate file 'partial_result.dat' is larger than "
       "intermediate_upload_limit_mb (1 MB); not uploaded."},
      {kName, 1, 0,
       "ERROR: Intermediate file 'partial_result.dat' is larger than "
       "intermediate_upload_limit_mb (0 MB); not uploaded."},
      {"a&b.dat", 1, 1,
       "ERROR: Intermediate file 'a&b.dat' cannot be uploaded: its name holds '/', '<', '>' or "
       "'&'."},
  };
  for (const auto& c : cases) {
    unlink((std::string("tavix_ufr_") + c.name).c_str());
    lib_test::write_file(std::string("shared/") + c.name, std::string(c.size, 'x'));
    vm_.intermediate_upload_files = {{c.name}};
    vm_.intermediate_upload_limit_mb = c.limit_mb;
    lib_test::StderrCapture log;
    check_intermediate_uploads(vm_);
    std::vector<std::string> lines = log.after("): ");
    const INTERMEDIATE_UPLOAD& u = vm_.intermediate_upload_files[0];
    if (!c.logged) {
      EXPECT_TRUE(u.reported) << c.size;
      EXPECT_TRUE(slot_.exists(std::string("tavix_ufr_") + c.name)) << c.size;
      continue;
    }
    EXPECT_TRUE(u.ignore) << c.name << " " << c.size;
    EXPECT_FALSE(u.reported) << c.name << " " << c.size;
    EXPECT_FALSE(slot_.exists(std::string("tavix_ufr_") + c.name)) << c.name << " " << c.size;
    EXPECT_EQ(lines, std::vector<std::string>{c.logged}) << c.name << " " << c.size;
  }
}

}  // namespace
