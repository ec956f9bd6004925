#include "lib/net_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"

namespace {

// Binds a fresh socket to address:port; true when the bind succeeds.
bool can_bind(const char* address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &addr.sin_addr);
  bool ok = bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

std::string bound_address(int fd) {
  struct sockaddr_in addr;
  socklen_t len = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) return "?";
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text)) ? text : "?";
}

TEST(AllocateLoopbackPortTest, ReturnsAFreedPortOnBothAddresses) {
  for (bool all : {false, true}) {
    int port = 0;
    ASSERT_EQ(0, allocate_loopback_port(all, port)) << "all=" << all;
    EXPECT_GT(port, 0) << "all=" << all;
    EXPECT_LT(port, 65536) << "all=" << all;
    // The port must be free again after the call: the helper closes its socket.
    EXPECT_TRUE(can_bind("127.0.0.1", port)) << "all=" << all << " port " << port;
  }
}

// A forwarded port of the guest must not be reachable from the network:
// the loopback-only form binds 127.0.0.1, which leaves the same port free
// on every other address, while the all-interfaces form takes it on all.
TEST(AllocateLoopbackPortTest, LoopbackOnlyIsBoundToLoopbackNotEveryInterface) {
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "all interfaces" : "loopback only");
    int fd = -1, port = 0;
    ASSERT_EQ(0, bind_free_port(all, fd, port));
    EXPECT_EQ(all ? "0.0.0.0" : "127.0.0.1", bound_address(fd));
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(can_bind("127.0.0.1", port)) << "the port is held while the socket is open";
    // 127.0.0.2 is another local address: free unless the port was taken on
    // every interface.
    EXPECT_EQ(!all, can_bind("127.0.0.2", port));
    close(fd);
  }
}

}  // namespace
