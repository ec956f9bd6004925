// The guest's end of the floppy channel guestkeeper writes the init data
// into. The format is the channel's own (floppyio/): this end reads the
// device into a scratch copy and lets a guest-side FloppyIO decode it.
//
// Why not FloppyIO on the device itself: a Linux guest caches the floppy.
// The page cache and the floppy driver's own track buffer keep the bytes of
// the first read, so later reads of the same sectors may return them after
// the host rewrote the image. O_DIRECT passes the page cache but not the
// track buffer; the FDFLUSH ioctl drops that, on a descriptor open for
// writing only (read-only, it fails with EPERM). So every read here opens
// the device afresh and read-write, flushes, reads with O_DIRECT and
// closes. (The raw FDRAWCMD ioctl is compiled out of Debian's kernels.)
// No media change from the host is needed, and none must come: one that
// lands while a read here is in flight loses that read in the floppy
// driver, which then never returns (guest/README.md).
//
// The channel has no length or checksum, so a message counts as complete
// once two reads a moment apart agree.
#ifndef GUEST_GUEST_CHANNEL_H_
#define GUEST_GUEST_CHANNEL_H_

#include <string>

class GUEST_CHANNEL {
 public:
  // `device`: /dev/fd0, or an image file (tests). Makes a scratch file in
  // $TMPDIR (default /tmp); check ok().
  explicit GUEST_CHANNEL(const std::string& device);
  ~GUEST_CHANNEL();
  GUEST_CHANNEL(const GUEST_CHANNEL&) = delete;
  GUEST_CHANNEL& operator=(const GUEST_CHANNEL&) = delete;

  bool ok() const { return !scratch_path_.empty(); }

  // Reads the device once, fresh: whether the host's flag is raised and the
  // host's message. 0, or E_FOPEN / E_FREAD with `error`.
  int look(bool& host_flag, std::string& text, std::string& error);

  // Waits up to `timeout` seconds (0: for ever) for a message of the host
  // (flag raised, two reads 0.2 s apart agree). 0 with `text`, E_TIMEOUT,
  // or the read error that lasted to the end (`error` says which).
  int receive(double timeout, std::string& text, std::string& error);

  // Lowers the host's flag on the device: the message was taken. 0, or
  // E_FOPEN / E_FREAD / E_FWRITE with `error`.
  int lower_host_flag(std::string& error);

 private:
  // The image as the device holds it now.
  int read_image(std::string& image, std::string& error);
  int decode(const std::string& image, bool& host_flag, std::string& text, std::string& error);

  std::string device_;
  std::string scratch_path_;
  int image_size_ = 0;
  int host_flag_offset_ = 0;
};

#endif  // GUEST_GUEST_CHANNEL_H_
