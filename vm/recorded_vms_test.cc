// The record of guestkeeper's VMs: what an entry keeps, a damaged file,
// its bound, and many writers at once.
#include "vm/recorded_vms.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "lib/error_codes.h"
#include "lib/lib_test_util.h"

namespace {

// Reads the record through edit_recorded_vms itself, with an edit that copies the entries out and
// returns false, so looking at the file never rewrites it. A failed lock fails the calling test
// but still returns, with an empty list.
std::vector<RECORDED_VM> entries_of(const std::string& home) {
  std::vector<RECORDED_VM> out;
  EXPECT_EQ(edit_recorded_vms(home,
                              [&out](std::vector<RECORDED_VM>& e) {
                                out = e;
                                return false;
                              }),
            0);
  return out;
}

// Builds an entry in which only the id varies. The name stays the same for every id, so tests that
// record several of these also show that the name plays no part in telling entries apart.
RECORDED_VM virtualbox_vm(const std::string& id) {
  RECORDED_VM vm;
  vm.controller = RECORDED_VIRTUALBOX;
  vm.id = id;
  vm.name = "tavix_0123456789abcdef";
  vm.slot = "/slots/3";
  vm.media = {{"disk", "/slots/3/vm_image.vdi"}, {"floppy", "/slots/3/vm_floppy_3.img"}};
  return vm;
}

class RecordedVms : public ::testing::Test {
 protected:
  // Must stay declared before home, whose initializer calls tmp.path(); members are initialized in
  // declaration order.
  lib_test::TempDir tmp;
  std::string home = tmp.path() + "/home";  // made by the first change
};

// Records three times but expects two entries: the QEMU entry shares its id with the VirtualBox
// one and must not replace it, while the third call matches the first on both controller and id
// and must.
TEST_F(RecordedVms, EntriesKeepTheirFieldsAndAreReplacedByControllerAndId) {
  RECORDED_VM qemu;
  qemu.controller = RECORDED_QEMU;
  qemu.id = qemu.name = "tavix_0123456789abcdef";  // the same id, another controller
  qemu.slot = "/slots/4";
  qemu.pid = 4321;
  // The fractions .25 and .5 are exact in binary, so a writer that rounded to whole seconds or
  // kept only a few digits would fail the comparisons below.
  qemu.start_epoch = 1766400000.25;
  qemu.qmp_argument = "unix:tavix_0123456789abcdef/qmp.sock,";
  qemu.sweeper_pid = 99;
  qemu.sweeper_start_epoch = 1766400001.5;
  ASSERT_EQ(record_vm(home, virtualbox_vm("tavix_0123456789abcdef")), 0);
  ASSERT_EQ(record_vm(home, qemu), 0);
  RECORDED_VM moved = virtualbox_vm("tavix_0123456789abcdef");
  moved.slot = "/slots/5";
  ASSERT_EQ(record_vm(home, moved), 0);

  std::vector<RECORDED_VM> e = entries_of(home);
  ASSERT_EQ(e.size(), 2u);
  // An implementation that removed the old entry and appended the new one would leave QEMU at
  // index 0 and the moved VM at index 1.
  EXPECT_EQ(e[0].slot, "/slots/5") << "replaced in place";
  EXPECT_EQ(e[0].media, moved.media);
  EXPECT_EQ(e[0].folder(), "/slots/5/tavix_0123456789abcdef");
  EXPECT_EQ(e[1].controller, "qemu");
  EXPECT_EQ(e[1].pid, 4321);
  EXPECT_DOUBLE_EQ(e[1].start_epoch, qemu.start_epoch);
  EXPECT_EQ(e[1].qmp_argument, qemu.qmp_argument);
  EXPECT_EQ(e[1].sweeper_pid, 99);
  EXPECT_DOUBLE_EQ(e[1].sweeper_start_epoch, qemu.sweeper_start_epoch);

  // Selects by controller because both entries have the same id; matching on the id would remove
  // both.
  ASSERT_EQ(forget_vms(home, [](const RECORDED_VM& vm) { return vm.controller == "qemu"; }), 0);
  e = entries_of(home);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].controller, "virtualbox");
}

// Each case puts one unusable file in place and then records a VM. An empty list reads the same
// whether the file was refused or held nothing, so the warning is what shows the refusal.
TEST_F(RecordedVms, DamagedRecordIsLoggedAndTakenAsEmpty) {
  const std::string entry =
      R"({"controller":"virtualbox","id":"u","name":"tavix_1","slot":"/slots/1"})";
  std::string many = "{\"vms\":[";
  // The bound is inclusive, which gives 257 entries, one more than MAX_RECORDED_VMS; the comma
  // goes before every entry but the first.
  for (size_t i = 0; i <= MAX_RECORDED_VMS; ++i) many += (i ? "," : "") + entry;
  many += "]}";
  // The oversized case is valid JSON, ten characters followed by 1048576 blanks, so only its
  // length can get it refused.
  const struct {
    const char* name;
    std::string text;  // "" with directory: a directory in its place
    bool directory;
  } cases[] = {
      {"not JSON", "{\"vms\":[", false},
      {"no list", "{}", false},
      {"a field of the wrong type", R"({"vms":[{"controller":1,"id":"u","name":"n","slot":"/s"}]})",
       false},
      {"a relative slot", R"({"vms":[{"controller":"qemu","id":"u","name":"n","slot":"s"}]})",
       false},
      {"a negative process id",
       R"({"vms":[{"controller":"qemu","id":"u","name":"n","slot":"/s","pid":-4}]})", false},
      {"a medium that is not a pair",
       R"({"vms":[{"controller":"qemu","id":"u","name":"n","slot":"/s","media":[["disk"]]}]})",
       false},
      {"too many entries", many, false},
      {"over a megabyte", "{\"vms\":[]}" + std::string(1 << 20, ' '), false},
      {"a directory", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so no file or lock from the case before is left in it.
    lib_test::TempDir t;
    const std::string h = t.path();
    const std::string path = recorded_vms_path(h);
    if (c.directory) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else {
      ASSERT_TRUE(lib_test::write_file(path, c.text));
    }
    lib_test::StderrCapture log;
    const int rc = record_vm(h, virtualbox_vm("new"));
    const std::string text = log.text();
    // Exactly one warning: a single change must not report the same damage twice.
    EXPECT_EQ(lib_test::count_of(text, "WARNING: The record of guestkeeper's VMs (" + path +
                                           ") is damaged; taking it as empty."),
              1)
        << text;
    if (c.directory) {
      EXPECT_NE(rc, 0) << "a directory cannot be replaced by a file";
      continue;
    }
    EXPECT_EQ(rc, 0);
    // The damaged file has been replaced by a good one holding the new VM alone; in the case with
    // too many entries none of the 257 is salvaged.
    std::vector<RECORDED_VM> e = entries_of(h);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].id, "new");
  }
}

TEST_F(RecordedVms, SizeIsBounded) {
  // Fills the record in one edit and one write instead of 256 calls of record_vm, and shows that
  // exactly MAX_RECORDED_VMS entries are still accepted.
  ASSERT_EQ(edit_recorded_vms(home,
                              [](std::vector<RECORDED_VM>& e) {
                                for (size_t i = 0; i < MAX_RECORDED_VMS; ++i)
                                  e.push_back(virtualbox_vm("vm" + std::to_string(i)));
                                return true;
                              }),
            0);
  lib_test::StderrCapture log;
  EXPECT_EQ(record_vm(home, virtualbox_vm("one too many")), E_BUFFER_OVERFLOW);
  EXPECT_NE(log.text().find("would hold more than 256 VMs; left as it was."), std::string::npos);
  // A refused addition must not push out an older entry to make room: the count is unchanged and
  // the last one is still vm255.
  std::vector<RECORDED_VM> e = entries_of(home);
  ASSERT_EQ(e.size(), MAX_RECORDED_VMS);
  EXPECT_EQ(e.back().id, "vm255");
}

// A slot's path may hold any bytes; JSON holds only UTF-8. Such a VM is
// left out, logged, rather than written under another path (which would
// make it look orphaned) or ending the process.
TEST_F(RecordedVms, VmWhoseSlotIsNotUtf8IsLeftOut) {
  // Recorded first, so the end of the test can show that refusing one VM leaves the others alone.
  ASSERT_EQ(record_vm(home, virtualbox_vm("kept")), 0);
  RECORDED_VM latin1 = virtualbox_vm("latin1");
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, and here the text ends right after it.
  latin1.slot = "/slots/caf\xe9";
  lib_test::StderrCapture log;
  EXPECT_EQ(record_vm(home, latin1), E_INVALID_PARAMETER);
  EXPECT_NE(log.text().find("is not in the record of guestkeeper's VMs: its names are not UTF-8."),
            std::string::npos);
  std::vector<RECORDED_VM> e = entries_of(home);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].id, "kept");
}

// Sixteen processes adding and removing at once: every entry added is
// there once, every entry removed is gone.
TEST_F(RecordedVms, SixteenWritersAtOnceLoseAndDuplicateNothing) {
  // 16 * 8 = 128 entries stay. Each writer has at most one "-gone" entry at a time, so the peak is
  // 16 * 9 = 144, below the limit of 256; raising these numbers must keep it there.
  constexpr int kWriters = 16, kEach = 8;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kEach; ++i) {
        const std::string id = std::to_string(w) + "-" + std::to_string(i);
        // The call stands before "&& ok" so that it still runs after an earlier failure; the other
        // order would skip it.
        ok = record_vm(home, virtualbox_vm(id)) == 0 && ok;
        ok = record_vm(home, virtualbox_vm(id + "-gone")) == 0 && ok;
        ok =
            forget_vms(home, [&id](const RECORDED_VM& vm) { return vm.id == id + "-gone"; }) == 0 &&
            ok;
      }
      // Leaves without running destructors or exit handlers, because the fixture and its directory
      // belong to the parent and the other children still use them.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Every child is reaped before the record is read, so the comparison sees the final state.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // A multiset keeps duplicates, which a set would hide, and its sorting makes the unpredictable
  // order of the writers irrelevant.
  std::multiset<std::string> ids;
  for (const RECORDED_VM& vm : entries_of(home)) ids.insert(vm.id);
  std::multiset<std::string> want;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) want.insert(std::to_string(w) + "-" + std::to_string(i));
  }
  EXPECT_EQ(ids, want);
}

}  // namespace
