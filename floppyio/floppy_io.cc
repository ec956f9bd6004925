#include "floppyio/floppy_io.h"

#include <algorithm>
#include <climits>
#include <cstring>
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

FloppyIOException::FloppyIOException(int code, const std::string& message)
    : code(code), message(message), text(message + ". Error code = " + std::to_string(code)) {}

FloppyIOException::~FloppyIOException() = default;

const char* FloppyIOException::what() const noexcept { return text.c_str(); }

FloppyIO::FloppyIO(const std::string& path, int flags) : stream_(new std::fstream) {
  last_error_code = 0;
  last_error_text.clear();
  throw_errors = (flags & F_THROW) != 0;

  // Unbuffered, so that every poll of a control byte reads the file the
  // peer writes instead of a cached copy, and every write reaches it at once.
  stream_->rdbuf()->pubsetbuf(nullptr, 0);

  std::ios_base::openmode mode = std::ios_base::in | std::ios_base::out | std::ios_base::binary;
  if (!(flags & F_NOCREATE)) mode |= std::ios_base::trunc;

  bool keep_contents = (flags & F_KEEP_CONTENTS) != 0;
  stream_->open(path, mode);
  if (flags & F_NOCREATE) {
    if (!stream_->is_open()) {
      stream_->clear();
      stream_->open(path, mode | std::ios_base::trunc);
      if (!stream_->is_open()) {
        record_error(-3,
                     "Error while creating floppy I/O file, because it wasn't "
                     "found even though F_NOCREATE was specified!");
        return;
      }
      // A file that was just created holds nothing worth keeping.
      keep_contents = false;
    }
  } else if (!stream_->is_open()) {
    record_error(-3, "Error while creating floppy I/O file!");
    return;
  }

  // Only now: a stream throwing on a failed open would skip the creation
  // retry above and hide the -3 error behind a bare stream exception.
  if (throw_errors) {
    stream_->exceptions(std::ios_base::badbit | std::ios_base::failbit);
  }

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

FloppyIO::~FloppyIO() {
  // Closing must not throw out of a destructor, whatever the mask says.
  stream_->exceptions(std::ios_base::goodbit);
  stream_->close();
}

bool FloppyIO::is_ready() const { return last_error_code == 0 && stream_->good(); }

void FloppyIO::write_at(int offset, const char* data, int size) {
  stream_->seekp(offset);
  stream_->write(data, size);
  stream_->flush();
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
  stream_->seekg(input_offset);
  stream_->read(buffer.data(), input_size);
  const std::streamsize got = std::max<std::streamsize>(stream_->gcount(), 0);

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
    stream_->seekg(offset);
    stream_->get(byte);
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
