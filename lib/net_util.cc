#include "lib/net_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "lib/error_codes.h"
#include "lib/str_util.h"

int allocate_loopback_port(bool all_interfaces, int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    // A log line: real local time, not the (possibly scaled) job clock.
    char prefix[128];
    snprintf(prefix, sizeof(prefix), "%s: socket",
             timestamp_text(static_cast<double>(time(nullptr))));
    perror(prefix);
    return E_SOCKET;
  }
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    close(fd);
    return E_FCNTL;
  }
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(all_interfaces ? INADDR_ANY : INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) < 0) {
    close(fd);
    return E_BIND;
  }
  socklen_t len = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) < 0) {
    int err = errno;
    close(fd);
    return err;
  }
  port = ntohs(addr.sin_port);
  close(fd);
  return 0;
}
