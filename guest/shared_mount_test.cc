#include "guest/shared_mount.h"

#include <gtest/gtest.h>

namespace {

// Under VirtualBox a 9p attempt would only fail first; under QEMU (no
// VirtualBox device) vboxsf would.
TEST(SharedFolderTypes, VboxsfFirstOnlyWithVirtualBoxsDevice) {
  const struct {
    bool virtualbox_device;
    std::vector<std::string> order;
  } cases[] = {
      {true, {"vboxsf", "9p"}},
      {false, {"9p", "vboxsf"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shared_folder_types(c.virtualbox_device), c.order)
        << "VirtualBox device: " << c.virtualbox_device;
  }
}

}  // namespace
