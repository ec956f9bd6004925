// A floppy disk image used as a two-way message channel between the host
// and the guest of a virtual machine.
//
// Image layout (28672 bytes, offsets seen from the host end):
//   0      14335  host-to-guest area: message text, NUL-padded
//   14335  14335  guest-to-host area: message text, NUL-padded
//   28670  1      host-to-guest control byte: 1 = written, not yet taken
//   28671  1      guest-to-host control byte: 1 = written, not yet taken
// A message is at most 14334 bytes so that its area always ends in a NUL.
// The writer of an area raises its control byte last; the reader lowers it
// after reading. An end opened with F_GUEST_SIDE swaps areas and bytes.
//
// Threads: one FloppyIO is used by one thread. The two ends are normally
// separate processes sharing only the image file.
#ifndef FLOPPYIO_FLOPPY_IO_H_
#define FLOPPYIO_FLOPPY_IO_H_

#include <exception>
#include <memory>
#include <string>

namespace FloppyIONS {

// Bits of the constructor's flags word.
constexpr int F_KEEP_CONTENTS = 1;  // do not zero the image after opening
constexpr int F_NOCREATE = 2;       // open without truncating; create only if missing
constexpr int F_SYNC_WAIT = 4;      // send waits for the peer to take; receive waits for a message
constexpr int F_THROW = 8;          // errors throw FloppyIOException
constexpr int F_GUEST_SIDE = 16;    // this end is the guest

// Thrown only by channels opened with F_THROW.
class FloppyIOException : public std::exception {
 public:
  FloppyIOException(int code, const std::string& message);
  ~FloppyIOException() override;

  // `message` followed by ". Error code = " and the decimal code.
  const char* what() const noexcept override;

  int code;
  std::string message;
  std::string text;
};

class FloppyIO {
 public:
  // Opens (and unless F_KEEP_CONTENTS, zeroes) the image at `path`.
  // Without F_NOCREATE the file is created or truncated. With F_NOCREATE an
  // existing file is opened as it is, and a missing one is created (and then
  // always zeroed). Never fails outright unless F_THROW is given: check
  // is_ready() and last_error_code / last_error_text (-3 when the image
  // could not be opened). With F_THROW a failure throws FloppyIOException;
  // stream failures after a successful open (a failed or short read or
  // write of the image) throw std::ios_base::failure.
  FloppyIO(const std::string& path, int flags = 0);
  // Closes the stream; the image file stays on disk.
  virtual ~FloppyIO();

  FloppyIO(const FloppyIO&) = delete;
  FloppyIO& operator=(const FloppyIO&) = delete;

  // True when no error is recorded and the stream is in good state. Any
  // recorded error keeps the channel not ready until clear_error().
  bool is_ready() const;

  // Writes `data` (cut to 14334 bytes) into this end's output area, zeroing
  // the rest of the area, and raises this end's control byte. With
  // F_SYNC_WAIT then waits up to timeout_seconds for the peer to lower it.
  // Returns the number of text bytes written, or -4 (not ready), -1 (stream
  // failure), -2 (time-out while waiting).
  int send_text(const std::string& data);

  // Reads this end's input area and lowers the peer's control byte. With
  // F_SYNC_WAIT first waits up to timeout_seconds for the peer to raise it;
  // without it, reads whatever the area holds. On success `out` is the text
  // up to the first NUL (at most 14335 bytes) and its length is returned; on
  // error `out` is unchanged and -4, -1 or -2 is returned.
  int receive_text(std::string& out);

  // Receives into one buffer shared by every channel of the process and
  // returns a copy of it: after an error, the text of the last successful
  // receive of any channel (empty if there was none). Check is_ready().
  std::string receive_text();

  // Writes 28672 zero bytes from offset 0 (-4 recorded when not ready).
  void clear_image();

  // Polls the byte at `offset` every 0.25 seconds (scaled clock) until it
  // equals `value`. `timeout` in seconds, 0 waits forever. Returns 0, -2 on
  // time-out, -1 on a stream failure.
  int await_control_byte(int offset, char value, int timeout);

  // Records an error: last_error_code = code, error_count + 1, and
  // last_error_text = message for the first error since the last clear,
  // else message + " (" + first error's message + ")", with "; N errors in
  // all" inside the brackets from the third error on. The text stays short
  // however often a broken channel is polled: the newest error and the one
  // that started the run are what a reader of the log needs.
  // Returns `code`, or throws FloppyIOException(code, message) with F_THROW.
  int record_error(int code, const std::string& message);

  // Forgets the recorded error and clears the stream state.
  void clear_error();

  int input_offset = 14335;
  int input_size = 14335;
  int output_offset = 0;
  int output_size = 14335;
  int control_in_offset = 28671;
  int control_out_offset = 28670;
  bool sync_wait = false;
  int timeout_seconds = 5;  // 0 waits forever
  int last_error_code = 0;
  std::string last_error_text;
  int error_count = 0;  // errors recorded since construction or clear_error()
  bool throw_errors = false;
  int image_size = 28672;

 private:
  // Writes `size` bytes at `offset`, straight to the file.
  void write_at(int offset, const char* data, int size);

  // The image's file stream (floppy_io.cc).
  class IMAGE_STREAM;
  std::unique_ptr<IMAGE_STREAM> stream_;
  std::string first_error_text_;
};

}  // namespace FloppyIONS

#endif  // FLOPPYIO_FLOPPY_IO_H_
