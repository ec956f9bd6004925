#include "lib/wrapper_log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

// Writes the whole buffer to descriptor 2. One write for the whole line
// unless the descriptor takes less (a pipe that is nearly full).
void write_to_stderr(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(2, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

int wrapper_log(const char* format, ...) {
  if (!format) return 0;
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[256];
  strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
  char prefix[300];
  int prefix_len = snprintf(prefix, sizeof(prefix), "%s (%d): ", stamp, static_cast<int>(getpid()));
  if (prefix_len < 0) prefix_len = 0;
  if (prefix_len >= static_cast<int>(sizeof(prefix))) prefix_len = sizeof(prefix) - 1;

  // The line is put together first and written with one call, so that a
  // line of the runtime's timer thread cannot land inside it.
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  char small[1024];
  int n = vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  std::string line(prefix, static_cast<size_t>(prefix_len));
  if (n >= static_cast<int>(sizeof(small))) {
    std::string message(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&message[0], message.size(), format, again);
    message.resize(static_cast<size_t>(n));
    line += message;
  } else if (n > 0) {
    line.append(small, static_cast<size_t>(n));
  }
  va_end(again);
  line += '\n';
  // Whatever the program wrote through stdio before comes first.
  fflush(stderr);
  write_to_stderr(line.data(), line.size());
  return n < 0 ? 0 : n;
}
