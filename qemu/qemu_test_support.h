// Test support for the QEMU controller's tests, which run the real
// qemu-system-x86_64 (always with TCG: KVM is not to be relied on in test
// machines) and must leave no QEMU process behind, even when they fail.
// Header-only, for the *_test.cc files of qemu/.
#ifndef QEMU_QEMU_TEST_SUPPORT_H_
#define QEMU_QEMU_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/proc_util.h"
#include "lib/spawn_process.h"

namespace qemu_test {

inline bool qemu_installed() {
  return !find_on_path("qemu-system-x86_64").empty() && !find_on_path("qemu-img").empty();
}

// Kills pid (a QEMU a test started, directly or through a controller) when
// it goes out of scope, and reaps it when it is this process's child.
class KILL_AT_END {
 public:
  KILL_AT_END() = default;
  explicit KILL_AT_END(int pid) : pid_(pid) {}
  ~KILL_AT_END() { kill_now(); }
  void watch(int pid) { pid_ = pid; }
  void kill_now() {
    if (pid_ <= 0) return;
    if (process_alive(pid_)) kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, WNOHANG);
    for (int i = 0; i < 100 && process_alive(pid_); ++i) usleep(20000);
    waitpid(pid_, nullptr, WNOHANG);
    pid_ = 0;
  }

 private:
  int pid_ = 0;
};

// A QEMU with no guest at all (stopped before the firmware runs), QMP on
// a socket in the current directory.
class BARE_QEMU {
 public:
  bool start() {
    std::vector<std::string> argv = {"qemu-system-x86_64",
                                     "-S",
                                     "-nodefaults",
                                     "-display",
                                     "none",
                                     "-accel",
                                     "tcg",
                                     "-m",
                                     "32",
                                     "-qmp",
                                     "unix:" + socket() + ",server=on,wait=off"};
    SPAWN_OPTIONS options;
    options.search_path = true;
    SPAWNED_CHILD child;
    int error_number = 0;
    if (spawn_process(argv, options, child, error_number)) return false;
    guard_.watch(child.pid);
    return true;
  }
  std::string socket() const { return "bare.sock"; }

 private:
  KILL_AT_END guard_;
};

}  // namespace qemu_test

#define GK_REQUIRE_QEMU()                                                              \
  do {                                                                                 \
    if (!qemu_test::qemu_installed()) {                                                \
      GTEST_SKIP() << "qemu-system-x86_64 or qemu-img is not installed: test skipped"; \
    }                                                                                  \
  } while (0)

#endif  // QEMU_QEMU_TEST_SUPPORT_H_
