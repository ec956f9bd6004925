// The check that the job's disk images can be read, before any VM is made.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/error_codes.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"

namespace {

// 0, or the failure of opening `path` for reading as a regular file, with
// `reason` saying why.
int readable_file(const std::string& path, std::string& reason) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int error_number = errno;
    reason = sys_error_text("open", path, error_number);
    return error_number == ENOENT ? E_FILE_MISSING : E_FOPEN;
  }
  struct stat sb;
  int rc = 0;
  if (fstat(fd, &sb) != 0) {
    reason = sys_error_text("fstat", path);
    rc = E_FOPEN;
  } else if (!S_ISREG(sb.st_mode)) {
    reason = "'" + log_safe(path) + "' is not a regular file";
    rc = E_FOPEN;
  }
  close(fd);
  return rc;
}

}  // namespace

int VBOX_BASE::check_disk_images() {
  std::vector<const std::string*> images;
  if (enable_isocontextualization) {
    images.push_back(&iso_image_file);
    if (enable_cache_disk) images.push_back(&cache_disk_file);
  } else {
    images.push_back(&disk_image_file);
  }
  const std::string slot = slot_path();
  for (const std::string* image : images) {
    std::string reason;
    int rc = readable_file(slot + "/" + *image, reason);
    if (rc) {
      wrapper_log("ERROR: The job's disk image %s cannot be read, so no VM is created: %s.",
                  log_safe(*image).c_str(), reason.c_str());
      return rc;
    }
  }
  return 0;
}
