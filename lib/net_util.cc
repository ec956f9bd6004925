/*
 * Lets the kernel pick a free TCP port by binding to port 0 and reading the choice back with
 * getsockname. One function hands over the open socket, which holds the port; the other wraps it
 * and closes the socket at once.
 */
#include "lib/net_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "lib/error_codes.h"
#include "lib/str_util.h"

int bind_free_port(bool all_interfaces, int& fd, int& port) {
  // Set before the first failure return, so a failed call leaves no descriptor for the caller to
  // close.
  fd = -1;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    // A log line: real local time, not the (possibly scaled) job clock.
    char prefix[128];
    snprintf(prefix, sizeof(prefix), "%s: socket",
             timestamp_text(static_cast<double>(time(nullptr))));
    perror(prefix);
    return E_SOCKET;
  }
  if (fcntl(s, F_SETFD, FD_CLOEXEC) < 0) {
    close(s);
    return E_FCNTL;
  }
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(all_interfaces ? INADDR_ANY : INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) < 0) {
    close(s);
    return E_BIND;
  }
  socklen_t len = sizeof(addr);
  if (getsockname(s, reinterpret_cast<struct sockaddr*>(&addr), &len) < 0) {
    // The program's own code: positive results would read as HTTP statuses.
    close(s);
    return E_SOCKET;
  }
  port = ntohs(addr.sin_port);
  fd = s;
  return 0;
}

int allocate_loopback_port(bool all_interfaces, int& port) {
  int fd = -1;
  int rc = bind_free_port(all_interfaces, fd, port);
  // Closed on success alone: bind_free_port has already closed its socket on failure.
  if (rc == 0) close(fd);
  return rc;
}
