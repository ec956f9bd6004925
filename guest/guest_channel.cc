/*
 * Reads the host's message off the device by way of a scratch copy, and clears the flag that
 * announces it. The constructor learns the image size and flag position from a FloppyIO on the
 * scratch file; the other methods rely on both, so ok() must hold before they are called.
 * receive() repeats look(), which chains read_image() and decode(), until two looks agree. Device
 * descriptors last for one call only.
 */
#include "guest/guest_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fd.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>

#include "floppyio/floppy_io.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/log_text.h"

namespace {

using FloppyIONS::F_GUEST_SIDE;
using FloppyIONS::F_KEEP_CONTENTS;
using FloppyIONS::F_NOCREATE;
using FloppyIONS::FloppyIO;

constexpr double kPollSeconds = 0.25;
constexpr double kAgreeSeconds = 0.2;
constexpr size_t kSector = 512;  // O_DIRECT transfers are whole sectors

// Opens the device for one transfer, bypassing the page cache where the
// file system allows it (tmpfs, where tests keep image files, does not).
int open_fresh(const std::string& device, int mode) {
  int fd;
  do {
    fd = open(device.c_str(), mode | O_DIRECT | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // EINVAL is how a file system refuses O_DIRECT; other errors go to the caller with errno still
  // set.
  if (fd < 0 && errno == EINVAL) fd = open(device.c_str(), mode | O_CLOEXEC);
  // FDFLUSH drops the floppy driver's buffers; it needs a writable open
  // and means nothing to a plain file.
  if (fd >= 0) ioctl(fd, FDFLUSH);
  return fd;
}

// O_DIRECT needs aligned memory. A failed allocation leaves data null, so users test it before the
// transfer.
struct ALIGNED_BUFFER {
  explicit ALIGNED_BUFFER(size_t size) {
    if (posix_memalign(&data, 4096, size) != 0) data = nullptr;
  }
  ~ALIGNED_BUFFER() { free(data); }
  ALIGNED_BUFFER(const ALIGNED_BUFFER&) = delete;
  ALIGNED_BUFFER& operator=(const ALIGNED_BUFFER&) = delete;
  char* bytes() { return static_cast<char*>(data); }
  void* data = nullptr;
};

bool transfer_all(int fd, char* data, size_t size, off_t offset, bool write) {
  while (size > 0) {
    ssize_t n = write ? pwrite(fd, data, size, offset) : pread(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before size bytes were moved, which counts as failure: a short
    // image is never passed on as a whole one.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

GUEST_CHANNEL::GUEST_CHANNEL(const std::string& device) : device_(device) {
  const char* tmp = getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/guestkeeper-guest.XXXXXX";
  int fd = mkstemp(&path[0]);
  if (fd < 0) return;
  close(fd);
  // A guest-side channel made on the scratch file tells the layout.
  FloppyIO layout(path, F_GUEST_SIDE);
  if (!layout.is_ready()) {
    unlink(path.c_str());
    return;
  }
  image_size_ = layout.image_size;
  host_flag_offset_ = layout.control_in_offset;
  // Set last, since ok() goes by it: after a failure above it stays empty and the destructor has
  // nothing to remove.
  scratch_path_ = path;
}

GUEST_CHANNEL::~GUEST_CHANNEL() {
  if (!scratch_path_.empty()) unlink(scratch_path_.c_str());
}

int GUEST_CHANNEL::read_image(std::string& image, std::string& error) {
  int fd = open_fresh(device_, O_RDWR);
  if (fd < 0 && (errno == EROFS || errno == EACCES)) fd = open_fresh(device_, O_RDONLY);
  if (fd < 0) {
    error = sys_error_text("open", device_);
    return E_FOPEN;
  }
  ALIGNED_BUFFER buffer(static_cast<size_t>(image_size_));
  bool read_ok = buffer.data && transfer_all(fd, buffer.bytes(), image_size_, 0, false);
  // The text is made before close(), which may overwrite errno.
  if (!read_ok) error = sys_error_text("read", device_);
  close(fd);
  if (!read_ok) return E_FREAD;
  image.assign(buffer.bytes(), static_cast<size_t>(image_size_));
  return 0;
}

int GUEST_CHANNEL::decode(const std::string& image, bool& host_flag, std::string& text,
                          std::string& error) {
  // No O_TRUNC is needed: the image is image_size_ bytes long each time and covers the previous
  // copy in full.
  int fd = open(scratch_path_.c_str(), O_WRONLY | O_CLOEXEC);
  bool written =
      fd >= 0 && transfer_all(fd, const_cast<char*>(image.data()), image.size(), 0, true);
  if (fd >= 0) close(fd);
  if (!written) {
    error = sys_error_text("write", scratch_path_);
    return E_FWRITE;
  }
  // Taken from the raw byte, apart from the text: with the flag down, text still receives the
  // message the image holds.
  host_flag = image[static_cast<size_t>(host_flag_offset_)] == 1;
  FloppyIO channel(scratch_path_, F_GUEST_SIDE | F_NOCREATE | F_KEEP_CONTENTS);
  int rc = channel.receive_text(text);
  if (rc < 0) {
    error = "cannot decode the channel: " + channel.last_error_text;
    return E_FREAD;
  }
  return 0;
}

int GUEST_CHANNEL::look(bool& host_flag, std::string& text, std::string& error) {
  std::string image;
  int rc = read_image(image, error);
  if (!rc) rc = decode(image, host_flag, text, error);
  return rc;
}

int GUEST_CHANNEL::receive(double timeout, std::string& text, std::string& error) {
  const double deadline = monotonic_seconds() + timeout;
  int last_rc = E_TIMEOUT;
  for (;;) {
    bool flag = false;
    std::string first;
    last_rc = look(flag, first, error);
    if (!last_rc && flag) {
      sleep_seconds(kAgreeSeconds);
      bool flag_again = false;
      std::string second;
      last_rc = look(flag_again, second, error);
      if (!last_rc && flag_again && second == first) {
        text = second;
        return 0;
      }
    }
    // Checked after a look, so even a tiny timeout gets one, and read errors are retried until
    // then. With 0.5 and no flag, looks fall at about 0, 0.25 and 0.5 s. If the last look
    // succeeded the result is E_TIMEOUT; if it failed, its own code and text stand.
    if (timeout > 0 && monotonic_seconds() >= deadline) {
      if (!last_rc) {
        last_rc = E_TIMEOUT;
        error = "no init data on " + device_ + " within " + std::to_string(timeout) + " s";
      }
      return last_rc;
    }
    sleep_seconds(kPollSeconds);
  }
}

int GUEST_CHANNEL::lower_host_flag(std::string& error) {
  int fd = open_fresh(device_, O_RDWR);
  if (fd < 0) {
    error = sys_error_text("open", device_);
    return E_FOPEN;
  }
  // The whole sector holding the flag, read fresh, changed in one byte.
  const off_t sector = host_flag_offset_ / kSector * kSector;
  // For a flag at offset 1000, sector is 1000 / 512 * 512 = 512 and the byte cleared below is
  // number 488 of the buffer; the other 511 go back as read.
  ALIGNED_BUFFER buffer(kSector);
  int rc = 0;
  if (!buffer.data || !transfer_all(fd, buffer.bytes(), kSector, sector, false)) {
    error = sys_error_text("read", device_);
    rc = E_FREAD;
  } else {
    buffer.bytes()[host_flag_offset_ - sector] = 0;
    if (!transfer_all(fd, buffer.bytes(), kSector, sector, true) || fsync(fd) != 0) {
      error = sys_error_text("write", device_);
      rc = E_FWRITE;
    }
  }
  close(fd);
  return rc;
}
