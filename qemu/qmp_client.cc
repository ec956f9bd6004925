/*
 * Speaks QEMU's line-based JSON monitor protocol over a unix socket. A connection starts with the
 * greeting and the qmp_capabilities command, which goes through the same execute path as later
 * commands. Execute sends one line, then read_reply collects bytes in buffer_, cuts them into
 * lines, sets events aside and returns the answer whose id matches. Socket, protocol and timeout
 * failures go through fail, which closes the connection, so a new connect must come before the
 * next command.
 */
#include "qemu/qmp_client.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/log_text.h"
#include "qemu/json_fields.h"

namespace {

// QEMU's answers are small; a line this long means the peer is not QMP.
constexpr size_t kLongestMessage = 4 << 20;
// Events are only looked at between commands; a flood is not kept.
constexpr size_t kMostEvents = 256;

// Milliseconds of real time until deadline (scaled clock), at least 0.
int real_milliseconds_until(double deadline) {
  // Deadlines are kept on the scaled clock while poll needs real time: at scale 10, a deadline 5
  // scaled seconds ahead gives 0.5 s, so 501 ms. The added millisecond keeps a short remainder
  // from becoming a wait of 0.
  double left = (deadline - monotonic_seconds()) / time_scale();
  if (left <= 0) return 0;
  if (left > 3600) left = 3600;
  return static_cast<int>(left * 1000) + 1;
}

}  // namespace

QMP_CLIENT::~QMP_CLIENT() { close(); }

void QMP_CLIENT::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // A half-received line must not become the start of the next connection's first message. Events,
  // the error text and the command count survive a close.
  buffer_.clear();
}

int QMP_CLIENT::fail(int code, const std::string& text) {
  error_ = text;
  close();
  return code;
}

int QMP_CLIENT::connect(const std::string& path, double timeout) {
  close();
  const double deadline = monotonic_seconds() + timeout * time_scale();
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path exactly is refused too, because the memset above must leave at
  // least one zero byte as terminator.
  if (path.size() >= sizeof(addr.sun_path)) return fail(E_SOCKET, "socket path too long: " + path);
  memcpy(addr.sun_path, path.c_str(), path.size());
  for (;;) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail(E_SOCKET, sys_error_text("socket"));
    if (::connect(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0) break;
    const std::string why = sys_error_text("connect", path);
    close();
    // QEMU makes the socket a moment after it starts.
    if ((errno != ENOENT && errno != ECONNREFUSED) || monotonic_seconds() >= deadline) {
      return fail(monotonic_seconds() >= deadline ? E_TIMEOUT : E_SOCKET, why);
    }
    sleep_seconds(0.05);
  }
  nlohmann::json greeting;
  int rc = read_reply(greeting, deadline);
  if (rc) return rc;
  if (json_field(greeting, "QMP").is_null()) {
    return fail(E_SOCKET, "no QMP greeting on " + path);
  }
  nlohmann::json reply;
  // Execute multiplies its timeout by the scale again, so the rest is turned back into real
  // seconds. The floor of 1 lets the negotiation run past the deadline: with scale 1 and timeout
  // 0.5, a peer that only greets costs about 1 s.
  const double left = (deadline - monotonic_seconds()) / time_scale();
  return execute("qmp_capabilities", nullptr, reply, left > 1 ? left : 1);
}

int QMP_CLIENT::execute(const std::string& command, const nlohmann::json& arguments,
                        nlohmann::json& reply, double timeout) {
  if (fd_ < 0) return fail(E_SOCKET, "not connected");
  const double deadline = monotonic_seconds() + timeout * time_scale();
  // Unique beyond this connection: an earlier guestkeeper's commands
  // numbered theirs from 1 too.
  const std::string id = "gk-" + std::to_string(getpid()) + "-" + std::to_string(++commands_);
  nlohmann::json request = {{"execute", command}, {"id", id}};
  if (!arguments.is_null()) request["arguments"] = arguments;
  const std::string text = request.dump() + "\n";
  size_t sent = 0;
  // A stream socket may take only part of the text. MSG_NOSIGNAL turns a vanished peer into an
  // error return instead of a SIGPIPE.
  while (sent < text.size()) {
    ssize_t n = send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(E_SOCKET, sys_error_text("send", "QMP " + command));
    sent += static_cast<size_t>(n);
  }
  nlohmann::json message;
  int rc = read_reply(message, deadline, id);
  if (rc) return rc;
  auto it = message.find("return");
  if (it != message.end()) {
    reply = *it;
    error_.clear();
    return 0;
  }
  // A refusal is a complete answer, so the stream is still in step and the connection stays open,
  // unlike after fail.
  error_ = json_string(json_field(message, "error"), "desc");
  if (error_.empty()) error_ = message.dump();
  return E_EXEC;
}

int QMP_CLIENT::read_reply(nlohmann::json& message, double deadline, const std::string& id) {
  for (;;) {
    size_t end = buffer_.find('\n');
    // One recv can bring several lines, so the buffer is used up before polling. Lines behind the
    // wanted answer stay there for the next call.
    while (end != std::string::npos) {
      nlohmann::json m = nlohmann::json::parse(buffer_.substr(0, end), nullptr, false);
      buffer_.erase(0, end + 1);
      if (m.is_discarded() || !m.is_object())
        return fail(E_SOCKET, "QMP sent a line that is not JSON");
      if (!m.contains("event")) {
        if (!id.empty() && json_string(m, "id") != id) {
          end = buffer_.find('\n');
          continue;  // another command's answer, maybe an earlier client's
        }
        message = std::move(m);
        return 0;
      }
      // When the list is full the newest events are dropped and the oldest stay, until take_events
      // empties it.
      if (events_.size() < kMostEvents) events_.push_back(std::move(m));
      end = buffer_.find('\n');
    }
    // Whole lines are gone by now, so this measures a single unfinished one.
    if (buffer_.size() > kLongestMessage) return fail(E_SOCKET, "QMP message too long");
    struct pollfd p = {fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, real_milliseconds_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(E_SOCKET, sys_error_text("poll", "QMP socket"));
    if (ready == 0) return fail(E_TIMEOUT, "QEMU did not answer in time");
    char chunk[8192];
    ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(E_SOCKET, sys_error_text("recv", "QMP socket"));
    if (n == 0) return fail(E_SOCKET, "QEMU closed its QMP socket");
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::vector<nlohmann::json> QMP_CLIENT::take_events() {
  std::vector<nlohmann::json> out;
  out.swap(events_);
  return out;
}
