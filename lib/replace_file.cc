#include "lib/replace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/error_codes.h"

namespace {

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would otherwise be retried forever.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The rename is only durable once the directory entry itself is on disk.
void sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The temporary file, the sync, the checked close and the rename around
// whatever fill() writes into the descriptor.
template <typename FILL>
int replace_file_with(const std::string& path, FILL fill) {
  const std::string tmp = path + ".tmp";
  int fd;
  do {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return E_FOPEN;

  int rc = fill(fd);
  if (!rc && ::fsync(fd) != 0) rc = E_FWRITE;
  // close can report a delayed write error: a failure here means the bytes
  // may not be in the file.
  if (::close(fd) != 0 && !rc) rc = E_FWRITE;
  if (rc) {
    ::unlink(tmp.c_str());
    return rc;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return E_RENAME;
  }
  sync_directory(directory_of(path));
  return 0;
}

}  // namespace

int replace_file_contents(const std::string& path, const std::string& bytes) {
  return replace_file_with(
      path, [&](int fd) { return write_all(fd, bytes.data(), bytes.size()) ? 0 : E_FWRITE; });
}

int replace_file_from(const std::string& path, int source_fd, size_t max_bytes) {
  return replace_file_with(path, [&](int fd) {
    char buffer[65536];
    size_t total = 0;
    for (;;) {
      ssize_t n = ::read(source_fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return E_FREAD;
      if (n == 0) return 0;
      total += static_cast<size_t>(n);
      if (total > max_bytes) return E_BUFFER_OVERFLOW;
      if (!write_all(fd, buffer, static_cast<size_t>(n))) return E_FWRITE;
    }
  });
}
