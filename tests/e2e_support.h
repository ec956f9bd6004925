// End-to-end test support: the real guestkeeper run by the client stand-in
// (in-process, run_client) against the hypervisor stand-in, in a temporary
// tree of its own (job, work directory, hypervisor home), on a scaled clock.
//
// The whole test process runs on the clock scale set in main (e2e_main.cc);
// the client, guestkeeper and the stand-in's VM processes inherit it.
#ifndef TESTS_E2E_SUPPORT_H_
#define TESTS_E2E_SUPPORT_H_

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "emulator/client/client_options.h"
#include "emulator/client/client_report.h"
#include "lib/lib_test_util.h"
#include "lib/spawn_process.h"

namespace e2e {

// Job description lines of every test job, as a project writes them.
extern const char* const kJobBasics;

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // vbox_job.xml with kJobBasics and `settings`, and the guest program as
  // the disk image.
  void write_job(const std::string& settings, const std::string& guest);
  // Another file of the job directory (copied into the slot).
  void write_job_file(const std::string& name, const std::string& content);
  // Fault rules and settings of the hypervisor stand-in.
  void write_rules(const std::string& text);

  // Client options for this test's tree; actions as "T:ACTION".
  CLIENT_OPTIONS options(const std::vector<std::string>& actions = {});
  // Runs the job through the client; the report of the run.
  CLIENT_REPORT run(const CLIENT_OPTIONS& opts);
  CLIENT_REPORT run() { return run(options()); }
  // The same, with the client's event lines written to `events_path` as
  // they happen, for a test that waits for one.
  CLIENT_REPORT run(CLIENT_OPTIONS opts, const std::string& events_path);

  // Runs this test's job through the tavix-client program, with its own
  // clock scale (the client, guestkeeper and the stand-in inherit it) and
  // these extra client arguments. Returns the client's exit status; the
  // JSON report goes into `report`.
  int run_client_program(const char* time_scale, const std::vector<std::string>& client_args,
                         std::string& report);

  // A job directory `name` beside this test's own (vbox_job.xml with
  // kJobBasics and `settings`, the guest program as its disk), started
  // through the tavix-client program in slot `slot` of this test's work
  // directory, without waiting. Its report goes to WORK/report_SLOT.json,
  // its output to ROOT/client_SLOT.txt.
  SPAWNED_CHILD start_job_in_slot(const std::string& name, int slot, const std::string& settings,
                                  const std::string& guest,
                                  const std::vector<std::string>& client_args);
  std::string slot_path(int slot) const { return work_ + "/slots/" + std::to_string(slot); }

  // The slot's stderr.txt and another slot file.
  std::string stderr_txt() const { return slot_file("stderr.txt"); }
  std::string slot_file(const std::string& name) const;
  std::string slot_dir() const { return work_ + "/slots/0"; }
  // Every VBoxManage call of the run, one line each ([arg] [arg] ...).
  std::string calls_log() const;
  int count(const std::string& text, const std::string& part) const;

  // The table keeps the VM registered (temporary exits, --register_only,
  // a lost hypervisor service): TearDown then checks only that it is off.
  void expect_vm_kept() { vm_kept_ = true; }

  lib_test::TempDir root_;
  std::string job_, work_, home_;

 private:
  bool vm_kept_ = false;
};

// Processes of the stand-in's VM (VBoxHeadless) of this hypervisor home.
std::vector<int> vm_processes(const std::string& home);

// guestkeeper processes running in the slot directory `slot`.
std::vector<int> guestkeeper_processes(const std::string& slot);
// Processes whose program's path ends in `program` (such as "/VBoxManage")
// running in the directory `slot`.
std::vector<int> slot_processes(const std::string& slot, const std::string& program);

// Waits (real seconds at most) until `file` holds `part` at least `times`
// times; false when the time ran out.
bool wait_for_text(const std::string& file, const std::string& part, int times, double seconds);

// Creates or replaces a file whole (temporary file, then rename), as the
// guest writes into shared/.
bool write_whole(const std::string& path, const std::string& content);

// The first non-empty line after the first line of `text` holding `part`
// (an error entry ends with an empty line), without its line end; "" when
// there is none.
std::string line_after(const std::string& text, const std::string& part);

// A number element of an XML file ("<name>1.5</name>"); -1 when missing.
double xml_number(const std::string& text, const std::string& name);

// Follows the slot's checkpoint file while a job runs (a thread reads it
// every 20 ms, from construction to stop()): the elapsed and CPU times of
// each checkpoint in the order written, and every one whose elapsed or CPU
// time went below the one before. With the client's times_back (the CPU
// times of its status reports), what shows that a restart lost no
// checkpoint and counted no time twice.
class CHECKPOINT_WATCH {
 public:
  struct TIMES {
    double elapsed, cpu;
  };
  explicit CHECKPOINT_WATCH(const std::string& slot);
  ~CHECKPOINT_WATCH() { stop(); }
  CHECKPOINT_WATCH(const CHECKPOINT_WATCH&) = delete;
  CHECKPOINT_WATCH& operator=(const CHECKPOINT_WATCH&) = delete;
  void stop();
  // Valid after stop().
  const std::vector<TIMES>& seen() const { return seen_; }
  const std::vector<std::string>& went_back() const { return went_back_; }

 private:
  void look();
  std::string file_;
  std::string last_text_;
  std::vector<TIMES> seen_;
  std::vector<std::string> went_back_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace e2e

#endif  // TESTS_E2E_SUPPORT_H_
