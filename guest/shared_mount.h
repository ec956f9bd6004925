// The guest's mount of guestkeeper's shared folder, tag (share name)
// "shared": 9p over virtio under QEMU, vboxsf under VirtualBox.
#ifndef GUEST_SHARED_MOUNT_H_
#define GUEST_SHARED_MOUNT_H_

#include <string>
#include <vector>

// The file systems mount_shared tries, in order: vboxsf first when the VM
// has VirtualBox's guest device (the vboxguest driver made
// /dev/vboxguest), else 9p first.
std::vector<std::string> shared_folder_types(bool virtualbox_device);

// Mounts the share at `dir` (made if missing) with the types above in
// turn. True also when `dir` is already a mount point. False with `error`
// naming every attempt.
bool mount_shared(const std::string& dir, std::string& error);

// Unmounts `dir`; true also when nothing is mounted there.
bool umount_shared(const std::string& dir, std::string& error);

// `dir` is a mount point (its device differs from its parent's).
bool is_mount_point(const std::string& dir);

// Holds the share mounted for one operation when `transient`: mounts it
// unless it already was, unmounts what it mounted when it goes.
class SHARE_HOLD {
 public:
  SHARE_HOLD(const std::string& dir, bool transient);
  ~SHARE_HOLD();
  SHARE_HOLD(const SHARE_HOLD&) = delete;
  SHARE_HOLD& operator=(const SHARE_HOLD&) = delete;

  // False when the mount failed (`error` says why).
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // Unmounts now (when this hold mounted); false when that failed.
  bool release(std::string& error);

 private:
  std::string dir_;
  bool mounted_here_ = false;
  bool ok_ = true;
  std::string error_;
};

#endif  // GUEST_SHARED_MOUNT_H_
