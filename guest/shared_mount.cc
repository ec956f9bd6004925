/*
 * Mounts and unmounts the shared folder, with a comparison of device numbers as the test for
 * whether a mount is there. Both mount_shared and umount_shared ask it first, so a repeated call
 * succeeds without doing anything. SHARE_HOLD ties the pair to a scope and remembers whether it
 * mounted the share itself.
 */
#include "guest/shared_mount.h"

#include <errno.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "lib/filesys.h"
#include "lib/log_text.h"

namespace {

const char kShareTag[] = "shared";
const char kVirtualBoxDevice[] = "/dev/vboxguest";

// "/mnt/shared/" gives "/mnt"; with the trailing slash kept, the cut would yield the directory
// itself. "/mnt" gives "/" and "shared" gives ".".
std::string parent_of(const std::string& dir) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::vector<std::string> shared_folder_types(bool virtualbox_device) {
  if (virtualbox_device) return {"vboxsf", "9p"};
  return {"9p", "vboxsf"};
}

bool is_mount_point(const std::string& dir) {
  struct stat here, parent;
  if (stat(dir.c_str(), &here) != 0 || stat(parent_of(dir).c_str(), &parent) != 0) return false;
  return here.st_dev != parent.st_dev;
}

bool mount_shared(const std::string& dir, std::string& error) {
  if (is_mount_point(dir)) return true;
  // mkdir -p: every prefix up to each '/', then the whole path.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    // For "/mnt/shared" this is "/mnt", then the whole path once slash is npos. The search starts
    // at index 1 so that the leading slash yields no empty prefix.
    std::string prefix = dir.substr(0, slash);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      error = sys_error_text("mkdir", prefix);
      return false;
    }
    if (slash == std::string::npos) break;
  }
  std::string attempts;
  for (const std::string& type : shared_folder_types(entry_exists(kVirtualBoxDevice))) {
    // msize: the 9p transfer size; the default 8 KiB makes large files slow.
    const char* options = type == "9p" ? "trans=virtio,version=9p2000.L,msize=262144" : "";
    if (mount(kShareTag, dir.c_str(), type.c_str(), 0, options) == 0) return true;
    // Saved at once, since building the strings below may change errno.
    const int error_number = errno;
    const std::string call = "mount " + type;
    attempts += (attempts.empty() ? "" : "; ") + sys_error_text(call.c_str(), dir, error_number);
  }
  error = "cannot mount the shared folder: " + attempts;
  return false;
}

bool umount_shared(const std::string& dir, std::string& error) {
  if (!is_mount_point(dir)) return true;
  if (umount(dir.c_str()) == 0) return true;
  error = sys_error_text("umount", dir);
  return false;
}

SHARE_HOLD::SHARE_HOLD(const std::string& dir, bool transient) : dir_(dir) {
  // Returning here leaves ok_ true and mounted_here_ false, so release() will not touch the mount.
  if (!transient || is_mount_point(dir)) return;
  ok_ = mount_shared(dir, error_);
  mounted_here_ = ok_;
}

// A failed unmount goes unreported here; call release() first to learn of it.
SHARE_HOLD::~SHARE_HOLD() {
  std::string ignored;
  release(ignored);
}

bool SHARE_HOLD::release(std::string& error) {
  if (!mounted_here_) return true;
  // Cleared before the attempt, so the destructor does not try again after a failure.
  mounted_here_ = false;
  return umount_shared(dir_, error);
}
