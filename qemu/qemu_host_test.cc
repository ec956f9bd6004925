// Whether the host offers KVM, on device paths that stand for the hosts a
// volunteer may have: the test does not depend on this host's own
// /dev/kvm.
#include "qemu/qemu_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/lib_test_util.h"

namespace {

TEST(QemuHost, KvmThatCannotBeOpenedIsReportedWithANoteForTheVolunteer) {
  lib_test::ScopedSlot slot;
  ASSERT_TRUE(slot.ok());
  ASSERT_EQ(mkdir("kvm-directory", 0755), 0);  // no device: refused even for root
  const struct {
    const char* name;
    const char* accel;
    const char* device;
    bool usable;
    const char* reason;  // part of the reason and of the logged lines
    const char* note;    // the note's line about the device
  } cases[] = {
      {"no device", "kvm", "missing-kvm", false, "open('missing-kvm'): No such file or directory",
       "The KVM device missing-kvm does not exist."},
      {"device refused", "kvm", "kvm-directory", false, "open('kvm-directory'): Is a directory",
       "The KVM device kvm-directory cannot be opened."},
      {"device opens", "kvm", "/dev/null", true, nullptr, nullptr},
      {"TCG needs no device", "tcg", "missing-kvm", true, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    lib_test::StderrCapture capture;
    EXPECT_EQ(qemu_accelerator_usable(c.accel, reason, true, c.device), c.usable);
    const std::string log = capture.text();
    if (c.usable) {
      EXPECT_TRUE(reason.empty()) << reason;
      EXPECT_TRUE(log.empty()) << log;
      continue;
    }
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    for (const char* line :
         {c.reason, "NOTE: This job runs its virtual machine under QEMU with KVM", c.note,
          "Intel VT-x or AMD-V", "load the kvm module", "This job will be retried later."}) {
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // Without log_note (the hypervisor choice's probe) the reason alone.
    lib_test::StderrCapture quiet;
    reason.clear();
    EXPECT_FALSE(qemu_accelerator_usable(c.accel, reason, false, c.device));
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_EQ(quiet.text(), "");
  }
}

}  // namespace
