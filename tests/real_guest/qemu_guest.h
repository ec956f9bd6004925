// Test support for booting a real Linux guest under QEMU (TCG emulation,
// never KVM): the one place that starts QEMU, talks to it over QMP and
// makes sure no QEMU process outlives its test.
//
// Every QEMU runs under timeout(1) with SIGKILL after `lifetime_seconds`,
// in a process group of its own, so it ends even when the test process is
// killed (a CTest time-out) before its destructor runs.
#ifndef TESTS_REAL_GUEST_QEMU_GUEST_H_
#define TESTS_REAL_GUEST_QEMU_GUEST_H_

#include <sys/types.h>

#include <functional>
#include <string>

namespace real_guest {

// qemu-system-x86_64 (and qemu-img) on PATH, or empty. Tests skip without.
std::string qemu_system_binary();

// Converts a disk image (any format qemu-img reads) into qcow2, which QEMU
// can snapshot. 0, or the program's error code (`error` says why).
int convert_to_qcow2(const std::string& from, const std::string& to, std::string& error);

struct QEMU_GUEST_OPTIONS {
  std::string disk;        // qcow2 image, node "disk0" on an IDE disk
  std::string floppy;      // raw channel image (device id "fd0dev"), or empty
  std::string shared_dir;  // exported over 9p with the tag "shared", or empty
  bool paused = false;     // -S: the CPU waits for "cont" (a snapshot-load first)
  int memory_mb = 256;
  double lifetime_seconds = 300;
};

class QEMU_GUEST {
 public:
  // `work_dir` holds the QMP socket, the serial console and QEMU's output.
  explicit QEMU_GUEST(const std::string& work_dir);
  // Kills QEMU (its process group) if it still runs, and reaps it.
  ~QEMU_GUEST();
  QEMU_GUEST(const QEMU_GUEST&) = delete;
  QEMU_GUEST& operator=(const QEMU_GUEST&) = delete;

  // Starts QEMU and connects to its QMP socket. False with `error`.
  bool start(const QEMU_GUEST_OPTIONS& options, std::string& error);

  // Sends one QMP command (a JSON object) and returns its answer line (one
  // holding "return" or "error"; events are skipped). False when the
  // connection failed or the answer is an error (`reply` then holds it).
  bool qmp(const std::string& command, std::string& reply);

  // Runs the job snapshot-save or snapshot-load with the disk alone as
  // vmstate and device, and waits for it to conclude. False with the job's
  // error.
  bool snapshot_job(const std::string& kind, const std::string& tag, std::string& error);

  bool running();
  // Waits up to `seconds` for QEMU to end by itself; true when it did.
  bool wait_exit(double seconds);
  // Kills the process group now and reaps it.
  void kill_now();

  // The guest's serial console so far, of every start (a VM resumed from a
  // snapshot goes on where the one before stopped).
  std::string console() const;
  pid_t pid() const { return pid_; }

 private:
  bool read_line(std::string& line, double seconds);

  std::string work_dir_;
  pid_t pid_ = -1;
  int qmp_fd_ = -1;
  std::string pending_;  // bytes read from QMP after the last full line
  int jobs_ = 0;
  int starts_ = 0;
};

// Polls `done` every 20 ms for up to `seconds`; false when time ran out or
// the guest's QEMU ended first (a last look is taken then).
bool wait_until(QEMU_GUEST& vm, double seconds, const std::function<bool()>& done);

}  // namespace real_guest

#endif  // TESTS_REAL_GUEST_QEMU_GUEST_H_
