// What a hostile guest can plant in shared/ must not make the driver read,
// send, upload or delete anything through it.
#include "driver/guest_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/guest_exchange.h"
#include "driver/guest_trickles.h"
#include "lib/lib_test_util.h"
#include "runtime/runtime_state.h"
#include "runtime/tavix.h"
#include "vm/vbox_base.h"

namespace {

const char kSecret[] = "0\n1\nsecret of the volunteer\n";

// Child side of LeftoverTrickleIsAnnouncedOnce: a fresh process whose first
// question finds trickle_up.xml left by an earlier run.
const bool leftover_child = [] {
  if (!lib_test::child_case_requested("leftover_trickle")) return false;
  if (chdir(lib_test::child_arg().c_str()) != 0) _exit(2);
  bool waiting = trickle_waiting_for_client();
  bool announced = runtime_state().have_new_trickle_up;
  std::string now = lib_test::read_file("trickle_up.xml");
  if (now.empty()) _exit(waiting || announced ? 3 : 10);  // torn: removed, nothing waits
  _exit(waiting && announced && now == "<variety>old</variety>\nbody" ? 0 : 4);
}();

bool entry_exists_at(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Child side of UnreadableGuestFiles.SaidOnceAndTheTrickleGoes: files the
// driver cannot open, looked at pass after pass (mode 000 keeps the child
// out as it keeps out the volunteer's own account).
const bool unreadable_child = [] {
  if (!lib_test::child_case_requested("unreadable_files")) return false;
  if (chdir(lib_test::child_arg().c_str()) != 0) _exit(2);
  lib_test::FileModesBind bound;
  if (!bound.ok()) _exit(3);
  if (mkdir("shared", 0755) != 0 || !lib_test::write_file("shared/t.xml", "<t/>") ||
      !lib_test::write_file("shared/c", "5\n0\n") || chmod("shared/t.xml", 0) != 0 ||
      chmod("shared/c", 0) != 0)
    _exit(4);
  const int probe = open("shared/t.xml", O_RDONLY | O_CLOEXEC);
  if (probe >= 0) _exit(5);  // readable after all: the case would prove nothing
  vboxmanage::VBOX_VM vm;
  vm.trickle_trigger_files = {"t.xml"};
  vm.completion_trigger_file = "c";
  lib_test::StderrCapture log;
  for (int pass = 0; pass < 5; ++pass) {
    check_trickle_files(vm);
    int status = -1;
    bool notice = false;
    std::string message;
    if (has_completion_file(vm)) read_completion_file(status, notice, message, vm);
  }
  const int left = send_remaining_trickles(vm, 60);
  const std::string text = log.text();
  if (entry_exists_at("shared/t.xml") || left != 0) _exit(10);
  if (count_of(text, "ERROR: can't read trickle trigger file t.xml") != 1) _exit(11);
  if (count_of(text, "Refusing guest file 'shared/t.xml'") != 1) _exit(12);
  if (count_of(text, "Refusing guest file 'shared/c'") != 1) _exit(13);
  if (count_of(text, "Reporting a trickle.") != 1) _exit(14);
  _exit(0);
}();

class PlantedEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(slot_.ok());
    forget_guest_file_refusals();
    ASSERT_EQ(mkdir("shared", 0755), 0);
    ASSERT_EQ(mkdir("outside", 0755), 0);
    secret_ = slot_.path("outside/secret.txt");
    ASSERT_TRUE(lib_test::write_file(secret_, kSecret));
    ASSERT_EQ(symlink(secret_.c_str(), "shared/to_file"), 0);
    ASSERT_EQ(symlink(slot_.path("outside").c_str(), "shared/to_dir"), 0);
    ASSERT_EQ(symlink("/dev/zero", "shared/to_zero"), 0);
    ASSERT_EQ(symlink("../outside/secret.txt", "shared/relative_link"), 0);
    ASSERT_EQ(mkdir("shared/a_dir", 0755), 0);
    ASSERT_EQ(mkfifo("shared/a_fifo", 0644), 0);
    ASSERT_EQ(symlink(slot_.path("outside").c_str(), "shared/via_link"), 0);
    trickle_waiting_for_client();  // this process's first look is behind us
  }

  // Every role the job can give a guest file, all on one name.
  void name_everything(const std::string& name) {
    vm_.completion_trigger_file = name;
    vm_.temporary_exit_trigger_file = name;
    vm_.fraction_done_filename = name;
    vm_.trickle_trigger_files = {name};
    vm_.intermediate_upload_files = {{name}};
  }

  lib_test::ScopedSlot slot_;
  vboxmanage::VBOX_VM vm_;
  std::string secret_;
};

TEST_F(PlantedEntriesTest, NothingIsReadSentUploadedOrDeletedThroughThem) {
  const char* planted[] = {"to_file",
                           "to_dir",
                           "to_zero",
                           "relative_link",
                           "a_dir",
                           "a_fifo",
                           "via_link/secret.txt",
                           "via_link",
                           "../outside/secret.txt",
                           "shared/../../outside/secret.txt"};
  for (const char* name : planted) {
    SCOPED_TRACE(name);
    name_everything(name);
    lib_test::StderrCapture log;
    for (int pass = 0; pass < 3; ++pass) {
      EXPECT_FALSE(has_completion_file(vm_));
      EXPECT_FALSE(has_temporary_exit_file(vm_));
      int status = -1;
      bool notice = false;
      std::string message;
      read_completion_file(status, notice, message, vm_);
      EXPECT_EQ(status, 0);
      EXPECT_FALSE(notice);
      EXPECT_EQ(message, "");
      EXPECT_NE(remove_temporary_exit_file(vm_), 0);
      double fraction = 0.5;
      EXPECT_FALSE(read_fraction_done_file(fraction, vm_));
      check_trickle_files(vm_);
      check_intermediate_uploads(vm_);
    }
    std::string logged = log.text();
    EXPECT_FALSE(slot_.exists("trickle_up.xml"));
    EXPECT_FALSE(entry_exists_at(slot_.path("tavix_ufr_") + name));
    EXPECT_FALSE(vm_.intermediate_upload_files[0].reported);
    EXPECT_EQ(logged.find("secret of the volunteer"), std::string::npos) << logged;
    // Refused, and said once, not every pass.
    const bool unsafe = !is_safe_relative_name(name);
    const std::string refusal = "ERROR: Refusing guest file 'shared/" + std::string(name) + "'";
    size_t first = logged.find(refusal);
    EXPECT_NE(first, std::string::npos) << logged;
    EXPECT_EQ(logged.find(refusal, first + 1), std::string::npos) << logged;
    if (unsafe) {
      EXPECT_NE(logged.find("ERROR: Ignoring unsafe file name for intermediate_upload_file"),
                std::string::npos);
    }
  }
  // Everything planted and everything outside is still there.
  EXPECT_EQ(lib_test::read_file(secret_), kSecret);
  for (const char* entry :
       {"to_file", "to_dir", "to_zero", "relative_link", "a_dir", "a_fifo", "via_link"}) {
    EXPECT_TRUE(entry_exists_at(slot_.path("shared/") + entry)) << entry;
  }
}

TEST_F(PlantedEntriesTest, RefusalIsSaidAgainAfterTheEntryWasFine) {
  name_everything("flip");
  lib_test::StderrCapture log;
  ASSERT_EQ(symlink(secret_.c_str(), "shared/flip"), 0);
  EXPECT_FALSE(has_completion_file(vm_));
  ASSERT_EQ(unlink("shared/flip"), 0);
  lib_test::write_file("shared/flip", "4\n");
  EXPECT_TRUE(has_completion_file(vm_));
  ASSERT_EQ(unlink("shared/flip"), 0);
  ASSERT_EQ(symlink(secret_.c_str(), "shared/flip"), 0);
  EXPECT_FALSE(has_completion_file(vm_));
  EXPECT_EQ(log.after("ERROR: Refusing guest file 'shared/flip'").size(), 2u);
}

TEST_F(PlantedEntriesTest, FilesInPlainSubdirectoriesAreFine) {
  ASSERT_EQ(mkdir("shared/out", 0755), 0);
  lib_test::write_file("shared/out/done", "6\n1\nfrom a subdirectory\n");
  name_everything("out/done");
  ASSERT_TRUE(has_completion_file(vm_));
  int status = 0;
  bool notice = false;
  std::string message;
  read_completion_file(status, notice, message, vm_);
  EXPECT_EQ(status, 6);
  EXPECT_TRUE(notice);
  EXPECT_EQ(message, "from a subdirectory\n");
}

// Within one pass shared/ is opened once; each access still resolves its
// name afresh from it (an entry swapped for a link between two looks of the
// pass is refused), a pass inside it changes nothing, and the pass's end
// leaves no descriptor behind.
TEST_F(PlantedEntriesTest, OnePassOpensSharedOnceAndResolvesEveryAccess) {
  ASSERT_EQ(mkdir("shared/out", 0755), 0);
  lib_test::write_file("shared/out/done", "6\n1\nfrom a subdirectory\n");
  lib_test::write_file("shared/progress", "0.25\n");
  vm_.completion_trigger_file = "out/done";
  vm_.fraction_done_filename = "progress";
  const int before = lib_test::open_descriptors();
  {
    const GUEST_FILES_PASS pass;
    EXPECT_EQ(lib_test::open_descriptors(), before) << "opened at the first access, not before";
    EXPECT_TRUE(has_completion_file(vm_));
    EXPECT_EQ(lib_test::open_descriptors(), before + 1);
    int status = 0;
    bool notice = false;
    std::string message;
    read_completion_file(status, notice, message, vm_);
    EXPECT_EQ(status, 6);
    EXPECT_EQ(message, "from a subdirectory\n");
    {
      const GUEST_FILES_PASS inner;
      double fraction = 0;
      EXPECT_TRUE(read_fraction_done_file(fraction, vm_));
      EXPECT_DOUBLE_EQ(fraction, 0.25);
    }
    EXPECT_EQ(lib_test::open_descriptors(), before + 1);
    // Swapped for a link within the pass: refused at the next look.
    lib_test::StderrCapture log;
    ASSERT_EQ(unlink("shared/progress"), 0);
    ASSERT_EQ(symlink(secret_.c_str(), "shared/progress"), 0);
    double fraction = 0.5;
    EXPECT_FALSE(read_fraction_done_file(fraction, vm_));
    EXPECT_EQ(log.after("ERROR: Refusing guest file 'shared/progress'").size(), 1u);
    EXPECT_EQ(lib_test::open_descriptors(), before + 1);
  }
  EXPECT_EQ(lib_test::open_descriptors(), before);

  // shared/ itself a link: refused at every access of the pass, nothing read.
  ASSERT_EQ(rename("shared", "shared_real"), 0);
  ASSERT_EQ(symlink(slot_.path("shared_real").c_str(), "shared"), 0);
  {
    const GUEST_FILES_PASS pass;
    for (int look = 0; look < 2; ++look) {
      EXPECT_FALSE(has_completion_file(vm_)) << look;
      std::string text;
      EXPECT_NE(read_guest_file("out/done", text), 0) << look;
      EXPECT_EQ(text, "") << look;
    }
  }
  EXPECT_EQ(lib_test::open_descriptors(), before);
  // No shared directory at all: missing, within a pass as without.
  ASSERT_EQ(unlink("shared"), 0);
  {
    const GUEST_FILES_PASS pass;
    EXPECT_EQ(guest_file_kind("out/done"), GUEST_FILE_MISSING);
    EXPECT_EQ(guest_file_kind("progress"), GUEST_FILE_MISSING);
  }
  EXPECT_EQ(lib_test::open_descriptors(), before);
}

TEST_F(PlantedEntriesTest, LargeFilesAreReadUpToTheBound) {
  std::string big(GUEST_FILE_READ_LIMIT + 100, 'x');
  lib_test::write_file("shared/big", big);
  vm_.trickle_trigger_files = {"big"};
  lib_test::StderrCapture log;
  check_trickle_files(vm_);
  const std::string head = "<variety>big</variety>\n";
  EXPECT_EQ(lib_test::read_file("trickle_up.xml"), head + big.substr(0, GUEST_FILE_READ_LIMIT));
  EXPECT_NE(log.text().find("WARNING: Guest file 'shared/big' is larger than 1048576 bytes"),
            std::string::npos);
  EXPECT_FALSE(entry_exists_at("shared/big"));
  unlink("trickle_up.xml");
}

// A trickle file that cannot be read is deleted, and a guest file that
// cannot be opened is refused once, not at every pass.
TEST(UnreadableGuestFiles, SaidOnceAndTheTrickleGoes) {
  lib_test::TempDir slot;
  EXPECT_EQ(lib_test::run_self("unreadable_files", "1", slot.path()), 0);
}

TEST(LeftoverTrickle, AnnouncedAgainByTheNextProcessOrRemovedWhenTorn) {
  static const struct {
    const char* content;
    int exit_status;
  } cases[] = {
      {"<variety>old</variety>\nbody", 0},
      {"<variety>ol", 10},
  };
  for (const auto& c : cases) {
    lib_test::TempDir slot;
    ASSERT_TRUE(lib_test::write_file(slot / "trickle_up.xml", c.content));
    EXPECT_EQ(lib_test::run_self("leftover_trickle", "1", slot.path()), c.exit_status) << c.content;
  }
}

}  // namespace
