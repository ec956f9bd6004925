/*
 * Opens regular files for XML reading and ties file, stream and parser together.
 * XML_FILE_READER::open gets its file from open_regular_file and hands it to attach, which binds
 * the stream to the file and the parser to the stream, then checks the root tag. The owned_ flag
 * tells the destructor and later calls whether file_ is theirs to close.
 */
#include "formats/xml_file_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/error_codes.h"
#include "lib/log_text.h"

namespace {

// Calls are retried while a signal interrupts them; the runtime's 0.1 s
// interval timer makes that a normal event.
constexpr int kInterruptRetries = 100;

}  // namespace

FILE* open_regular_file(const char* path, std::string& reason, bool& missing) {
  reason.clear();
  missing = false;
  if (!path) {
    reason = "no path";
    return nullptr;
  }
  int fd = -1;
  for (int i = 0; i < kInterruptRetries; i++) {
    // With O_NONBLOCK, opening a FIFO that has no writer returns at once, so the type check below
    // is reached.
    fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0 || errno != EINTR) break;
  }
  if (fd < 0) {
    missing = errno == ENOENT;
    reason = sys_error_text("open", path);
    return nullptr;
  }
  struct stat st;
  // Asks about the open descriptor, not the path, so the file checked is the one that will be read
  // even if the path changes meanwhile.
  if (fstat(fd, &st) != 0) {
    reason = sys_error_text("fstat", path);
    close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    reason = "'" + log_safe(path) + "' is not a regular file";
    close(fd);
    return nullptr;
  }
  // Not needed for reading a regular file, but nobody downstream expects a
  // non-blocking descriptor.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    reason = sys_error_text("fcntl", path);
    close(fd);
    return nullptr;
  }
  FILE* f = fdopen(fd, "r");
  // On success the FILE owns fd and fclose closes both; only after a failure must fd be closed by
  // itself.
  if (!f) {
    reason = sys_error_text("fdopen", path);
    close(fd);
  }
  return f;
}

XML_FILE_READER::~XML_FILE_READER() {
  if (owned_ && file_) fclose(file_);
}

int XML_FILE_READER::open(const char* path, const char* root) {
  if (owned_ && file_) fclose(file_);
  file_ = nullptr;
  owned_ = false;
  FILE* f = open_regular_file(path, failure_, missing_);
  if (!f) return E_FOPEN;
  int rc = attach(f, root);
  // Must come after attach, which resets owned_. It is set for a wrong root too, so that the file
  // is still closed later.
  owned_ = true;
  return rc;
}

int XML_FILE_READER::attach(FILE* f, const char* root) {
  if (owned_ && file_ && file_ != f) fclose(file_);
  owned_ = false;
  file_ = f;
  stream_.attach(f);
  xp.attach(&stream_);
  return xp.match_start(root) ? 0 : E_XML_SYNTAX;
}
