#include "lib/wrapper_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int wrapper_log(const char* format, ...) {
  if (!format) return 0;
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[256];
  strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
  fprintf(stderr, "%s (%d): ", stamp, static_cast<int>(getpid()));
  va_list args;
  va_start(args, format);
  int n = vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  return n < 0 ? 0 : n;
}
