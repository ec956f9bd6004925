// One QMP connection to one QEMU process (QEMU's JSON monitor on a unix
// socket): the greeting and capability negotiation on connect, then one
// command at a time, each answered by a "return" or an "error" object.
// Events QEMU sends between answers are kept for the caller.
//
// Each command carries an id of this client's own, and only the answer
// with that id is taken: QEMU hands the answer to a command whose client
// went away (a guestkeeper killed while it waited) to whichever client
// connects next, which would otherwise take it for the answer to its own.
//
// Every wait is bounded: a QEMU that stops answering costs at most the
// timeout given, after which the connection is closed (an answer that
// arrives late would otherwise be taken for the next command's). Timeouts
// are real seconds, whatever the clock scale (a testing aid): QEMU's work
// (a snapshot written while it answers nothing) takes real time.
//
// Threads: one thread per client.
#ifndef QEMU_QMP_CLIENT_H_
#define QEMU_QMP_CLIENT_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class QMP_CLIENT {
 public:
  QMP_CLIENT() = default;
  ~QMP_CLIENT();
  QMP_CLIENT(const QMP_CLIENT&) = delete;
  QMP_CLIENT& operator=(const QMP_CLIENT&) = delete;

  // Connects to the socket at path (a relative path is taken from the
  // current directory, which keeps long slot paths within the socket name
  // limit), reads the greeting and enters command mode, all within timeout
  // seconds of the scaled clock. 0, or E_SOCKET / E_TIMEOUT with the reason
  // in error_text(); nothing stays open on failure.
  int connect(const std::string& path, double timeout);
  bool connected() const { return fd_ >= 0; }
  void close();

  // Runs command with arguments (an object, or null for none); reply gets
  // the "return" value. 0; E_EXEC when QEMU refused, with its description
  // in error_text(); E_TIMEOUT or E_SOCKET (connection closed) when no
  // answer came.
  int execute(const std::string& command, const nlohmann::json& arguments, nlohmann::json& reply,
              double timeout = 30);
  const std::string& error_text() const { return error_; }

  // Events received so far (oldest first); the list is emptied.
  std::vector<nlohmann::json> take_events();

 private:
  // The next message that is not an event and, unless id is empty, carries
  // that id (other answers are dropped); 0, E_TIMEOUT or E_SOCKET.
  int read_reply(nlohmann::json& message, double deadline, const std::string& id = "");
  int fail(int code, const std::string& text);

  int fd_ = -1;
  std::string buffer_;
  std::string error_;
  std::vector<nlohmann::json> events_;
  unsigned long long commands_ = 0;  // sent by this client, for the ids
};

#endif  // QEMU_QMP_CLIENT_H_
