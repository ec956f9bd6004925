#include "floppyio/floppy_io.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ios>
#include <mutex>
#include <vector>

#include "lib/clock.h"

namespace FloppyIONS {

namespace {

constexpr int kImageSize = 28672;
constexpr int kAreaSize = 14335;
constexpr int kHostToGuestControl = 28670;
constexpr int kGuestToHostControl = 28671;
constexpr double kPollSeconds = 0.25;

const char kNotReady[] = "Stream is not ready!";

// The string form of receive_text hands out copies of one process-wide
// buffer; the mutex keeps two channels on different threads from tearing it.
std::mutex& shared_buffer_mutex() {
  static std::mutex m;
  return m;
}

std::string& shared_buffer() {
  static std::string buffer;
  return buffer;
}

}  // namespace

// The image file, read and written in place without a buffer, so that every
// poll of a control byte reads the file the peer writes instead of a cached
// copy, and every write reaches it at once. Its state works as a stream's:
// after a failed or short transfer it is no longer good and does nothing
// more until clear(); with exceptions on, each failure throws
// std::ios_base::failure. Plain descriptor calls rather than std::fstream:
// a file stream sets up the C++ locales, whose code and tables stayed
// resident (some 580 KB) for the whole life of the process.
class FloppyIO::IMAGE_STREAM {
 public:
  ~IMAGE_STREAM() { close(); }

  // Read and write; `create` creates the file or cuts it to nothing.
  bool open(const std::string& path, bool create) {
    close();
    int flags = O_RDWR | O_CLOEXEC;
    if (create) flags |= O_CREAT | O_TRUNC;
    do {
      fd_ = ::open(path.c_str(), flags, 0666);
    } while (fd_ < 0 && errno == EINTR);
    failed_ = fd_ < 0;
    return fd_ >= 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool good() const { return fd_ >= 0 && !failed_; }
  void clear() { failed_ = false; }
  void exceptions(bool on) { throw_ = on; }

  void write_at(off_t offset, const char* data, size_t size) {
    if (!good()) return fail();
    while (size > 0) {
      ssize_t n = pwrite(fd_, data, size, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail();
      data += n;
      size -= static_cast<size_t>(n);
      offset += n;
    }
  }
  // The bytes read; fewer than `size` (the end of the file) is a failure.
  size_t read_at(off_t offset, char* data, size_t size) {
    if (!good()) {
      fail();
      return 0;
    }
    size_t got = 0;
    while (got < size) {
      ssize_t n = pread(fd_, data + got, size - got, offset + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < size) fail();
    return got;
  }

 private:
  void fail() {
    failed_ = true;
    if (throw_) throw std::ios_base::failure("floppy image: read or write failed");
  }

  int fd_ = -1;
  bool failed_ = true;
  bool throw_ = false;
};

FloppyIOException::FloppyIOException(int code, const std::string& message)
    : code(code), message(message), text(message + ". Error code = " + std::to_string(code)) {}

FloppyIOException::~FloppyIOException() = default;

const char* FloppyIOException::what() const noexcept { return text.c_str(); }

FloppyIO::FloppyIO(const std::string& path, int flags) : stream_(new IMAGE_STREAM) {
  last_error_code = 0;
  last_error_text.clear();
  throw_errors = (flags & F_THROW) != 0;

  bool keep_contents = (flags & F_KEEP_CONTENTS) != 0;
  const bool opened = stream_->open(path, !(flags & F_NOCREATE));
  if (flags & F_NOCREATE) {
    if (!opened) {
      if (!stream_->open(path, true)) {
        record_error(-3,
                     "Error while creating floppy I/O file, because it wasn't "
                     "found even though F_NOCREATE was specified!");
        return;
      }
      // A file that was just created holds nothing worth keeping.
      keep_contents = false;
    }
  } else if (!opened) {
    record_error(-3, "Error while creating floppy I/O file!");
    return;
  }

  // Only now: a stream throwing on a failed open would skip the creation
  // retry above and hide the -3 error behind a bare stream exception.
  stream_->exceptions(throw_errors);

  if (flags & F_GUEST_SIDE) {
    input_offset = 0;
    output_offset = kAreaSize;
    control_in_offset = kHostToGuestControl;
    control_out_offset = kGuestToHostControl;
  } else {
    input_offset = kAreaSize;
    output_offset = 0;
    control_in_offset = kGuestToHostControl;
    control_out_offset = kHostToGuestControl;
  }
  input_size = kAreaSize;
  output_size = kAreaSize;
  image_size = kImageSize;
  sync_wait = (flags & F_SYNC_WAIT) != 0;
  timeout_seconds = 5;

  if (!keep_contents) clear_image();
}

FloppyIO::~FloppyIO() { stream_->close(); }

bool FloppyIO::is_ready() const { return last_error_code == 0 && stream_->good(); }

void FloppyIO::write_at(int offset, const char* data, int size) {
  stream_->write_at(offset, data, static_cast<size_t>(size));
}

void FloppyIO::clear_image() {
  if (!is_ready()) {
    record_error(-4, kNotReady);
    return;
  }
  const std::vector<char> zeros(image_size, '\0');
  write_at(0, zeros.data(), image_size);
}

int FloppyIO::send_text(const std::string& data) {
  std::vector<char> buffer(output_size, '\0');
  if (!is_ready()) return record_error(-4, kNotReady);

  const int length = static_cast<int>(std::min<size_t>(data.size(), output_size - 1));
  std::memcpy(buffer.data(), data.data(), length);

  // The whole area, so that the rest of an earlier, longer message is gone.
  write_at(output_offset, buffer.data(), output_size);
  if (!stream_->good()) {
    return record_error(-1, "I/O Stream reported no-good state while sending!");
  }

  const char raised = 1;
  write_at(control_out_offset, &raised, 1);
  // A control byte that did not reach the file would leave the peer waiting
  // for a message we report as sent.
  if (!stream_->good()) {
    return record_error(-1, "I/O Stream reported no-good state while sending!");
  }

  if (sync_wait) {
    const int rc = await_control_byte(control_out_offset, 0, timeout_seconds);
    if (rc < 0) return rc;
  }
  return length;
}

int FloppyIO::receive_text(std::string& out) {
  if (!is_ready()) return record_error(-4, kNotReady);

  if (sync_wait) {
    const int rc = await_control_byte(control_in_offset, 1, timeout_seconds);
    if (rc < 0) return rc;
  }

  std::vector<char> buffer(input_size, '\0');
  const size_t got = stream_->read_at(input_offset, buffer.data(), buffer.size());

  const char lowered = 0;
  write_at(control_in_offset, &lowered, 1);
  // A short or failed read (an image cut short) must not pass for a
  // message, nor may a control byte that was not lowered.
  if (!stream_->good()) {
    return record_error(-1, "I/O Stream reported no-good state while receiving!");
  }

  const char* begin = buffer.data();
  out.assign(begin, std::find(begin, begin + got, '\0'));
  return static_cast<int>(out.size());
}

std::string FloppyIO::receive_text() {
  std::lock_guard<std::mutex> lock(shared_buffer_mutex());
  receive_text(shared_buffer());
  return shared_buffer();
}

int FloppyIO::await_control_byte(int offset, char value, int timeout) {
  const long long deadline = static_cast<long long>(now_seconds()) + timeout;
  for (;;) {
    if (timeout != 0 && static_cast<long long>(now_seconds()) > deadline) {
      return record_error(-2, "Timed-out while waiting for sync!");
    }
    if (!stream_->good()) {
      return record_error(-1, "I/O Stream reported no-good state while waiting for sync!");
    }
    char byte = 0;
    stream_->read_at(offset, &byte, 1);
    if (stream_->good() && byte == value) return 0;
    sleep_seconds(kPollSeconds);
  }
}

int FloppyIO::record_error(int code, const std::string& message) {
  last_error_code = code;
  if (error_count < INT_MAX) error_count++;
  if (error_count == 1) {
    first_error_text_ = message;
    last_error_text = message;
  } else if (error_count == 2) {
    last_error_text = message + " (" + first_error_text_ + ")";
  } else {
    last_error_text =
        message + " (" + first_error_text_ + "; " + std::to_string(error_count) + " errors in all)";
  }
  if (throw_errors) throw FloppyIOException(code, message);
  return code;
}

void FloppyIO::clear_error() {
  last_error_code = 0;
  last_error_text.clear();
  error_count = 0;
  first_error_text_.clear();
  stream_->clear();
}

}  // namespace FloppyIONS
