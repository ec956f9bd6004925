// Writes the wall-clock time in microseconds into $GK_BENCH_EXEC_STAMP, then
// becomes $GK_BENCH_EXEC_TARGET with the same arguments: the client starts
// this in place of guestkeeper, so the start-up benchmark knows the moment
// of guestkeeper's exec.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  const char* target = getenv("GK_BENCH_EXEC_TARGET");
  const char* stamp = getenv("GK_BENCH_EXEC_STAMP");
  if (!target || !stamp) {
    fprintf(stderr, "bench-exec-stamp: GK_BENCH_EXEC_TARGET and GK_BENCH_EXEC_STAMP needed\n");
    return 127;
  }
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  char text[32];
  const int n = snprintf(text, sizeof(text), "%lld\n",
                         static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
  const int fd = open(stamp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (write(fd, text, n) != n) perror("bench-exec-stamp: write");
    close(fd);
  }
  argv[0] = const_cast<char*>(target);
  execv(target, argv);
  perror("bench-exec-stamp: execv");
  return 127;
}
