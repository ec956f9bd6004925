#include "lib/net_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gtest/gtest.h"

namespace {

// The port must be free again after the call: the helper closes its socket.
bool can_bind_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

TEST(AllocateLoopbackPortTest, ReturnsAFreedPortOnBothAddresses) {
  for (bool all : {false, true}) {
    int port = 0;
    ASSERT_EQ(0, allocate_loopback_port(all, port)) << "all=" << all;
    EXPECT_GT(port, 0) << "all=" << all;
    EXPECT_LT(port, 65536) << "all=" << all;
    EXPECT_TRUE(can_bind_loopback(port)) << "all=" << all << " port " << port;
  }
}

}  // namespace
