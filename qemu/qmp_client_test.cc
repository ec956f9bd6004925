/*
 * Tests the QMP client against scripted peers on a unix socket and then against a real QEMU. The
 * scripted peer runs in its own thread and plays silence, hang-ups, wrong protocols and answers
 * meant for other clients, which a real QEMU would not produce on demand. The last test follows a
 * virtual machine from before its start to its quit, checking replies, refusals, events and the
 * lost connection.
 */
#include "qemu/qmp_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/lib_test_util.h"
#include "lib/spawn_process.h"
#include "qemu/qemu_test_support.h"

namespace {

// A socket at path whose peer does what `serve` says with each connection.
class FAKE_PEER {
 public:
  // Bind and listen finish before the thread starts, so a client can connect as soon as the
  // constructor returns. The thread accepts a single connection, serves it and ends.
  FAKE_PEER(const std::string& path, std::function<void(int)> serve) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    bind(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof(a));
    listen(fd_, 1);
    thread_ = std::thread([this, serve] {
      int c = accept(fd_, nullptr, nullptr);
      if (c >= 0) {
        serve(c);
        close(c);
      }
    });
  }
  ~FAKE_PEER() {
    // The shutdown wakes an accept that no client ever answered. The descriptor is closed after
    // the join, so the thread cannot use a number that was given out again.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

 private:
  int fd_;
  std::thread thread_;
};

void say(int fd, const std::string& text) {
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
}

TEST(QmpClient, PeersThatAreNotQmpCostABoundedWait) {
  lib_test::ScopedSlot slot;
  ASSERT_TRUE(slot.ok());
  // A case passes or fails by where connect gives up. "no greeting" is valid JSON and gets through
  // read_reply, but lacks the QMP field; "hangs up" passes the greeting and fails during the
  // capabilities command.
  static const struct {
    const char* name;
    const char* says;  // then it waits for a while, or hangs up (null)
    bool hang_up;
    int rc;
  } cases[] = {
      {"silent", "", false, E_TIMEOUT},
      {"greets, never answers", "{\"QMP\": {}}\n", false, E_TIMEOUT},
      {"hangs up", "{\"QMP\": {}}\n", true, E_SOCKET},
      {"not JSON", "hello\n", false, E_SOCKET},
      {"no greeting", "{\"return\": {}}\n", false, E_SOCKET},
  };
  for (const auto& c : cases) {
    const std::string path = std::string("peer_") + std::to_string(&c - cases);
    FAKE_PEER peer(path, [&c](int fd) {
      say(fd, c.says);
      // Holds the connection open longer than the 1.4 s allowed below, so a timeout case must end
      // by the client's own deadline and not by a hang-up.
      if (!c.hang_up) usleep(1500 * 1000);
    });
    QMP_CLIENT qmp;
    const double start = monotonic_seconds();
    EXPECT_EQ(qmp.connect(path, 0.5), c.rc) << c.name << ": " << qmp.error_text();
    // The slowest case is the peer that greets and then says nothing: the timeout is 0.5 s, but
    // the negotiation is given at least 1 s.
    EXPECT_LT(monotonic_seconds() - start, 1.4) << c.name;
    EXPECT_FALSE(qmp.connected()) << c.name;
  }
  QMP_CLIENT qmp;
  EXPECT_EQ(qmp.connect("no_such_socket", 0.2), E_TIMEOUT);
}

// One line from fd ("" when the peer closed).
std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// QEMU gives the answer to a command of a client that went away to the
// next client: before each answer of its own this peer sends such answers
// (another client's id, and none at all), which must not be taken for it.
TEST(QmpClient, AnswersToOtherCommandsAreNotTakenForTheOwn) {
  lib_test::ScopedSlot slot;
  ASSERT_TRUE(slot.ok());
  FAKE_PEER peer("stale_peer", [](int fd) {
    say(fd, "{\"QMP\": {\"version\": {}}}\n");
    // An empty line ends the loop, which is what read_line returns once the client has closed.
    for (std::string line = read_line(fd); !line.empty(); line = read_line(fd)) {
      const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
      nlohmann::json own = {{"return", nlohmann::json::object()}};
      if (request.value("execute", "") == "query-status") {
        own["return"] = {{"status", "running"}, {"running", true}};
      }
      // Echoing the id marks the one answer the client may take; it is sent last, after both
      // foreign answers and an event.
      if (request.contains("id")) own["id"] = request["id"];
      say(fd,
          "{\"return\": {}, \"id\": \"gk-1-1\"}\n{\"return\": [{\"id\": \"tavix_60\"}]}\n"
          "{\"event\": \"STOP\"}\n" +
              own.dump() + "\n");
    }
  });
  QMP_CLIENT qmp;
  ASSERT_EQ(qmp.connect("stale_peer", 5), 0) << qmp.error_text();
  for (int i = 0; i < 2; ++i) {
    nlohmann::json reply;
    ASSERT_EQ(qmp.execute("query-status", nullptr, reply, 5), 0) << qmp.error_text();
    // Had the first foreign answer been taken, its empty "return" object would give "" here.
    EXPECT_EQ(reply.value("status", ""), "running") << reply.dump();
  }
  // One event came with each command: qmp_capabilities inside connect, then the two query-status
  // calls.
  EXPECT_EQ(qmp.take_events().size(), 3u) << "events are kept all the same";
  qmp.close();
}

TEST(QmpClient, TalksToQemu) {
  GK_REQUIRE_QEMU();
  lib_test::ScopedSlot slot;
  ASSERT_TRUE(slot.ok());
  qemu_test::BARE_QEMU vm;
  ASSERT_TRUE(vm.start());
  QMP_CLIENT qmp;
  ASSERT_EQ(qmp.connect(vm.socket(), 10), 0) << qmp.error_text();
  nlohmann::json reply;
  ASSERT_EQ(qmp.execute("query-status", nullptr, reply), 0) << qmp.error_text();
  // QEMU reports this state until the guest's processors are first allowed to run, which the cont
  // below does.
  EXPECT_EQ(reply["status"], "prelaunch");
  EXPECT_EQ(qmp.execute("no-such-command", nullptr, reply), E_EXEC);
  EXPECT_NE(qmp.error_text().find("no-such-command"), std::string::npos) << qmp.error_text();
  EXPECT_TRUE(qmp.connected()) << "a refusal keeps the connection";
  ASSERT_EQ(qmp.execute("cont", nullptr, reply), 0);
  ASSERT_EQ(qmp.execute("stop", nullptr, reply), 0);
  bool stopped = false;
  // Other events may be in the list, so it is searched. STOP has to arrive ahead of the answer to
  // stop, because read_reply returns at that answer and leaves later lines unread.
  for (const nlohmann::json& e : qmp.take_events()) stopped = stopped || e["event"] == "STOP";
  EXPECT_TRUE(stopped) << "events between answers are kept";
  EXPECT_TRUE(qmp.take_events().empty());
  ASSERT_EQ(qmp.execute("quit", nullptr, reply), 0);
  // QEMU is going away after quit, so either the send or the wait for an answer fails, and both
  // close the connection.
  EXPECT_EQ(qmp.execute("query-status", nullptr, reply, 5), E_SOCKET);
  EXPECT_FALSE(qmp.connected());
}

}  // namespace
