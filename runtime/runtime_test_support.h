// Test support for the runtime's tests (header only, so that it stays out
// of the library): a fixture that sets the runtime up in-process against a segment the
// test creates from the client's side.
#ifndef RUNTIME_RUNTIME_TEST_SUPPORT_H_
#define RUNTIME_RUNTIME_TEST_SUPPORT_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <string>

#include "lib/lib_test_util.h"
#include "runtime/client_segment.h"
#include "runtime/diagnostics.h"
#include "runtime/runtime_state.h"
#include "runtime/tavix.h"

namespace runtime_test {

inline std::string init_data_xml(int shm_key, int client_pid = 0, const char* extra = "") {
  return "<app_init_data>\n<slot>3</slot>\n<shm_key>" + std::to_string(shm_key) +
         "</shm_key>\n<client_pid>" + std::to_string(client_pid) + "</client_pid>\n" + extra +
         "</app_init_data>\n";
}

inline int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// A file of `bytes` zero bytes (created or cut). 0 or -1.
inline int truncate_or_create(const char* path, off_t bytes) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -1;
  int rc = ftruncate(fd, bytes);
  close(fd);
  return rc;
}

enum SEGMENT_KIND { MAPPED_FILE, SYSTEM_V };

inline const char* kind_name(SEGMENT_KIND k) { return k == MAPPED_FILE ? "mapped" : "sysv"; }

// Runs each test in its own slot directory (the current directory while the
// test runs), with standard error captured into a file of that directory.
class RUNTIME_FIXTURE : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(slot_.ok());
    fflush(stderr);
    saved_stderr_ = dup(2);
    int fd = open("captured_stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    close(fd);
    reset_runtime_state();
    // Set up without redirection, so that the runtime's start keeps its
    // lines on the captured standard error.
    if (!diagnostics_set_up()) tavix_setup_diagnostics(0);
  }

  void TearDown() override {
    reset_runtime_state();
    fflush(stderr);
    if (saved_stderr_ >= 0) {
      dup2(saved_stderr_, 2);
      close(saved_stderr_);
    }
    if (base_ && kind_ == MAPPED_FILE) release_mapping(base_, SEGMENT_BYTES);
    if (base_ && kind_ == SYSTEM_V) {
      release_shmem(base_);
      remove_shmem(key_);
    }
  }

  // What the runtime wrote to standard error so far.
  std::string log() {
    fflush(stderr);
    return slot_.read("captured_stderr");
  }

  // The client's side: makes the segment and init_data.xml naming it.
  CLIENT_SEGMENT& make_client_segment(SEGMENT_KIND kind, int client_pid = 0,
                                      const char* extra = "") {
    kind_ = kind;
    if (kind == MAPPED_FILE) {
      EXPECT_EQ(make_mapped_file("tavix_mmap_file", SEGMENT_BYTES, base_), 0);
      slot_.write("init_data.xml", init_data_xml(-1, client_pid, extra));
    } else {
      key_ = unused_key();
      EXPECT_EQ(make_shmem(key_, SEGMENT_BYTES, 0, base_), 0);
      slot_.write("init_data.xml", init_data_xml(key_, client_pid, extra));
    }
    return *reinterpret_cast<CLIENT_SEGMENT*>(base_);
  }

  // Sets the runtime up as tavix_start_runtime does, without the timer
  // thread and the interval timer: the test runs the ticks itself.
  void start(const RUNTIME_OPTIONS& options) { ASSERT_EQ(runtime_setup(options), 0); }

  static RUNTIME_OPTIONS guestkeeper_options() {
    RUNTIME_OPTIONS o;
    o.is_main_program = 1;
    o.watch_heartbeat = 1;
    o.process_control = 1;
    return o;
  }

  static void ticks(int n) {
    for (int i = 0; i < n; i++) ASSERT_TRUE(timer_tick());
  }

  // Reads a slot as the client does; "" when it is empty.
  static std::string client_receive(MESSAGE_SLOT& slot) {
    char text[SLOT_BYTES];
    return slot_receive(slot, text) ? std::string(text) : std::string();
  }

  lib_test::ScopedSlot slot_;  // entered for the whole test

 private:
  static int unused_key() {
    for (int id = 1; id < 255; id++) {
      key_t k = ftok(".", id);
      if (k != -1 && shmget(k, 0, 0) < 0) return k;
    }
    return 0x47500000 + getpid();
  }

  int saved_stderr_ = -1;
  SEGMENT_KIND kind_ = MAPPED_FILE;
  char* base_ = nullptr;
  int key_ = 0;
};

}  // namespace runtime_test

#endif  // RUNTIME_RUNTIME_TEST_SUPPORT_H_
