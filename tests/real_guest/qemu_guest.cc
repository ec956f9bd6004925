/*
 * Runs a QEMU guest as a child process and drives it over QMP, QEMU's JSON control socket. start()
 * launches it under timeout(1), connects and negotiates; from then on qmp() sends one command at a
 * time and takes its answer from the lines read_line() delivers, and snapshot_job() builds on
 * that. pid_ and qmp_fd_ hold the process and the connection, and kill_now() resets both together
 * with the buffered input, so a guest can be started again on the same object. Console logs are
 * numbered by start and stay readable after the guest has ended.
 */
#include "tests/real_guest/qemu_guest.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/spawn_process.h"

namespace real_guest {

namespace {

constexpr double kQmpConnectSeconds = 20;
constexpr double kQmpAnswerSeconds = 60;
constexpr double kSnapshotSeconds = 120;

bool send_all(int fd, const std::string& text) {
  size_t done = 0;
  // send() may take only part of the text, so done advances by what was accepted and the rest goes
  // out in the next round.
  while (done < text.size()) {
    // MSG_NOSIGNAL: a QEMU that went away must fail the test, not kill
    // its process with SIGPIPE (which would leave QEMU to its time limit).
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The value of "name": "value" in a JSON line (no nesting needed here).
std::string json_string(const std::string& line, const std::string& name) {
  size_t at = line.find("\"" + name + "\": \"");
  if (at == std::string::npos) return "";
  // The 5 counts the characters around the name: its two quotes, the colon, the space and the
  // value's opening quote. For status that is 6 + 5 = 11, the first character of the value.
  at += name.size() + 5;
  size_t end = line.find('"', at);
  return end == std::string::npos ? "" : line.substr(at, end - at);
}

}  // namespace

// An empty result means that either program is missing, so a caller with a path in hand can also
// count on qemu-img.
std::string qemu_system_binary() {
  if (find_on_path("qemu-img").empty()) return "";
  return find_on_path("qemu-system-x86_64");
}

int convert_to_qcow2(const std::string& from, const std::string& to, std::string& error) {
  SPAWN_OPTIONS options;
  options.capture_output = true;
  SPAWNED_CHILD child;
  int error_number = 0;
  int rc = spawn_process({find_on_path("qemu-img"), "convert", "-O", "qcow2", from, to}, options,
                         child, error_number);
  if (rc) {
    error = std::string("qemu-img: ") + strerror(error_number);
    return rc;
  }
  // The output is read to its end before the wait: a child blocked on a full pipe would never
  // exit.
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = read(child.output_fd, buffer, sizeof buffer)) > 0) output.append(buffer, n);
  close(child.output_fd);
  int status = wait_child(child.pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "qemu-img convert failed: " + output;
    return E_EXEC;
  }
  return 0;
}

QEMU_GUEST::QEMU_GUEST(const std::string& work_dir) : work_dir_(work_dir) {}

QEMU_GUEST::~QEMU_GUEST() { kill_now(); }

// A failure after the spawn leaves pid_ set; the next start() or the destructor ends that process.
bool QEMU_GUEST::start(const QEMU_GUEST_OPTIONS& o, std::string& error) {
  const std::string qemu = qemu_system_binary();
  if (qemu.empty()) {
    error = "qemu-system-x86_64 or qemu-img is not installed";
    return false;
  }
  kill_now();
  const std::string socket_path = work_dir_ + "/qmp.sock";
  // Removes the socket file of an earlier start, so that the connection made below can only reach
  // the new QEMU.
  unlink(socket_path.c_str());
  // timeout(1) ends QEMU even if the test process dies first. The lifetime is cut to whole seconds
  // (90.9 becomes 90) and must be at least 1, as timeout takes 0 for no limit. The node name disk0
  // is the one snapshot_job() refers to.
  std::vector<std::string> argv = {
      "timeout", "-s", "KILL", std::to_string(static_cast<int>(o.lifetime_seconds)), qemu,
      // KVM is present on these machines but hangs: always emulate.
      "-accel", "tcg", "-m", std::to_string(o.memory_mb), "-display", "none", "-monitor", "none",
      "-parallel", "none", "-nic", "none", "-no-reboot", "-serial",
      "file:" + work_dir_ + "/console-" + std::to_string(++starts_) + ".log", "-qmp",
      "unix:" + socket_path + ",server=on,wait=off", "-blockdev",
      "driver=qcow2,node-name=disk0,file.driver=file,file.filename=" + o.disk, "-device",
      "ide-hd,drive=disk0,bootindex=0"};
  if (!o.floppy.empty()) {
    argv.insert(argv.end(), {"-blockdev", "driver=file,node-name=fl0,filename=" + o.floppy,
                             "-device", "floppy,id=fd0dev,drive=fl0"});
  }
  if (!o.shared_dir.empty()) {
    argv.insert(argv.end(), {"-virtfs", "local,path=" + o.shared_dir +
                                            ",mount_tag=shared,security_model=none,id=sh0"});
  }
  // With -S the guest's processor stands still until a QMP command lets it continue.
  if (o.paused) argv.push_back("-S");

  SPAWN_OPTIONS options;
  options.search_path = true;
  // Makes the child the leader of its own group, so that kill_now() can signal -pid_ without
  // hitting the test process.
  options.new_process_group = true;
  options.output_file = work_dir_ + "/qemu-output.log";
  SPAWNED_CHILD child;
  int error_number = 0;
  if (spawn_process(argv, options, child, error_number) != 0) {
    error = std::string("cannot start QEMU: ") + strerror(error_number);
    return false;
  }
  pid_ = child.pid;

  const double deadline = monotonic_seconds() + kQmpConnectSeconds;
  // QEMU creates the socket some time after the spawn, so connecting is retried every 50 ms, each
  // time with a new descriptor, until it works, QEMU exits or the time is up.
  while (qmp_fd_ < 0) {
    if (!running() || monotonic_seconds() > deadline) {
      std::string output;
      read_file_text(options.output_file.c_str(), output);
      error = "QEMU did not open its QMP socket: " + output;
      return false;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zeroed structure supplies the
    // terminator. On Linux that leaves 107 characters for the whole path, so work_dir_ has to be
    // short.
    strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0) {
      qmp_fd_ = fd;
    } else {
      close(fd);
      sleep_seconds(0.05);
    }
  }
  std::string greeting, reply;
  // QEMU speaks first, and it accepts no other command until qmp_capabilities has been answered,
  // so this order is fixed.
  if (!read_line(greeting, kQmpAnswerSeconds) || greeting.find("QMP") == std::string::npos ||
      !qmp("{\"execute\": \"qmp_capabilities\"}", reply)) {
    error = "no QMP greeting: " + greeting + reply;
    return false;
  }
  return true;
}

// Bytes after the newline stay in pending_ for the next call: from "a\nb" this returns "a" and
// keeps "b". False means time ran out, the connection closed or reading failed.
bool QEMU_GUEST::read_line(std::string& line, double seconds) {
  const double deadline = monotonic_seconds() + seconds;
  for (;;) {
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    double left = deadline - monotonic_seconds();
    if (left <= 0 || qmp_fd_ < 0) return false;
    struct pollfd p = {qmp_fd_, POLLIN, 0};
    // The added millisecond rounds up: with 0.0004 seconds left, poll() would otherwise get 0 and
    // the loop would spin.
    int ready = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t n = read(qmp_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

// Commands carry no id, so an answer belongs to a command only by order. On false, reply holds
// QEMU's error line or the reason there was none.
bool QEMU_GUEST::qmp(const std::string& command, std::string& reply) {
  reply.clear();
  if (qmp_fd_ < 0 || !send_all(qmp_fd_, command + "\n")) {
    reply = "no QMP connection";
    return false;
  }
  std::string line;
  // Events may arrive ahead of the answer and are skipped; each line read gets a fresh time limit.
  while (read_line(line, kQmpAnswerSeconds)) {
    if (line.find("\"return\"") != std::string::npos) {
      reply = line;
      return true;
    }
    // An event can carry an error field of its own, which is not the answer to this command.
    if (line.find("\"error\"") != std::string::npos &&
        line.find("\"event\"") == std::string::npos) {
      reply = line;
      return false;
    }
  }
  reply = "no QMP answer to " + command;
  return false;
}

// kind is sent as the QMP command name. Its answer only says that the job was created; the outcome
// comes from polling query-jobs. The counter gives each call its own id, so a job left by an
// earlier call is not mistaken for this one.
bool QEMU_GUEST::snapshot_job(const std::string& kind, const std::string& tag, std::string& error) {
  const std::string id = "job" + std::to_string(++jobs_);
  if (!qmp("{\"execute\": \"" + kind + "\", \"arguments\": {\"job-id\": \"" + id +
               "\", \"tag\": \"" + tag + "\", \"vmstate\": \"disk0\", \"devices\": [\"disk0\"]}}",
           error)) {
    return false;
  }
  const double deadline = monotonic_seconds() + kSnapshotSeconds;
  std::string jobs;
  while (monotonic_seconds() < deadline) {
    if (!qmp("{\"execute\": \"query-jobs\"}", jobs)) {
      error = jobs;
      return false;
    }
    size_t at = jobs.find("\"id\": \"" + id + "\"");
    // query-jobs lists each job as one object; this job's fields sit
    // between the braces around its id.
    size_t start = at == std::string::npos ? std::string::npos : jobs.rfind('{', at);
    size_t end = at == std::string::npos ? std::string::npos : jobs.find('}', at);
    // A job that is not listed gives an empty text, hence an empty status, and polling goes on.
    std::string job = start == std::string::npos ? "" : jobs.substr(start, end - start);
    if (json_string(job, "status") == "concluded") {
      // A concluded job stays listed until it is dismissed. Its error is taken from the copy in
      // job, so the order of these two steps does not matter.
      std::string ignored;
      qmp("{\"execute\": \"job-dismiss\", \"arguments\": {\"id\": \"" + id + "\"}}", ignored);
      error = json_string(job, "error");
      return error.empty();
    }
    sleep_seconds(0.05);
  }
  error = kind + " did not conclude: " + jobs;
  return false;
}

bool QEMU_GUEST::running() {
  if (pid_ <= 0) return false;
  int status;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // waitpid() has reaped the child here, so its number may be reused; dropping it at once keeps
  // kill_now() from signalling a stranger's group.
  if (r == pid_ || (r < 0 && errno == ECHILD)) pid_ = -1;
  return pid_ > 0;
}

// On a timeout the guest keeps running and the connection stays open, so the caller may go on
// using both.
bool QEMU_GUEST::wait_exit(double seconds) {
  const double deadline = monotonic_seconds() + seconds;
  while (running()) {
    if (monotonic_seconds() > deadline) return false;
    sleep_seconds(0.05);
  }
  kill_now();  // the group: nothing of it may stay
  return true;
}

void QEMU_GUEST::kill_now() {
  if (qmp_fd_ >= 0) close(qmp_fd_);
  qmp_fd_ = -1;
  pending_.clear();
  if (pid_ > 1) {
    // The group of timeout(1) and QEMU (its leader is pid_, never 0 or 1).
    kill(-pid_, SIGKILL);
    // The leader must be reaped first: as a zombie it still counts as a member, and the probe with
    // signal 0 below would keep finding the group.
    wait_child(pid_);
    // QEMU, timeout's child, is reaped by whoever inherits it: wait until
    // the group is empty, so that no test goes on beside it.
    const double deadline = monotonic_seconds() + 10;
    while (kill(-pid_, 0) == 0 && monotonic_seconds() < deadline) sleep_seconds(0.02);
  }
  pid_ = -1;
}

std::string QEMU_GUEST::console() const {
  std::string all;
  for (int n = 1; n <= starts_; n++) {
    std::string text;
    read_file_text((work_dir_ + "/console-" + std::to_string(n) + ".log").c_str(), text);
    all += "[QEMU start " + std::to_string(n) + "]\n" + text;
  }
  return all;
}

bool wait_until(QEMU_GUEST& vm, double seconds, const std::function<bool()>& done) {
  const double deadline = monotonic_seconds() + seconds;
  while (monotonic_seconds() < deadline) {
    if (done()) return true;
    // The guest may have met the condition and exited between the two checks, so done() is asked
    // one last time.
    if (!vm.running()) return done();
    sleep_seconds(0.02);
  }
  return false;
}

}  // namespace real_guest
