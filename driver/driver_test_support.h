// Test support for the driver's tests (header only, so it stays out of the
// library): a scripted controller that records every operation, a virtual
// clock and runtime that record the ending calls instead of ending the
// process, and a fixture that runs each test in its own slot directory.
#ifndef DRIVER_DRIVER_TEST_SUPPORT_H_
#define DRIVER_DRIVER_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/driver_env.h"
#include "driver/driver_state.h"
#include "driver/failure_policy.h"
#include "driver/main_loop.h"
#include "driver/status_trickle.h"
#include "formats/app_init_data.h"
#include "lib/error_codes.h"
#include "lib/lib_test_util.h"
#include "runtime/tavix.h"
#include "vm/vbox_base.h"

namespace driver_test {

// How the process ended, as the fake runtime saw it.
struct ENDING {
  enum KIND { NONE, FINISH, TEMPORARY, EXIT } kind = NONE;
  int status = 0;    // finish status, temporary delay or exit status
  std::string text;  // message or reason ("" when none was passed)
  bool has_text = false;
  bool notice = false;
};

class FAKE_ENV : public DRIVER_ENV {
 public:
  double wall = 1.7e9;
  double mono = 1000;
  // Each sleep ends this much early, as sleep_seconds may.
  double sleep_shortfall = 0;
  bool standalone = false;
  APP_INIT_DATA init_data;
  bool checkpoint_is_due = false;
  int checkpoints_done = 0;
  int progress_reports = 0;
  // Results of report_progress_ex, front first; 0 once empty.
  std::deque<int> progress_ex_results;
  std::vector<int> reported_pids;
  std::vector<std::pair<double, double>> reported_bytes;  // sent, received; with reported_pids
  std::vector<std::string> trickles;                      // "variety:text"
  int trickle_result = 0;
  int graphics_updates = 0;
  int init_data_loads = 0;
  // temporary_exit fails (E_FOPEN) this many times first.
  int temporary_exit_failures = 0;
  int temporary_exit_calls = 0;
  double slept = 0;
  ENDING ending;

  void advance(double s) {
    wall += s;
    mono += s;
  }

  double now() override { return wall; }
  double monotonic() override { return mono; }
  void sleep(double s) override {
    if (s <= 0) return;
    slept += s;
    advance(s > sleep_shortfall ? s - sleep_shortfall : 0);
  }
  void load_init_data(APP_INIT_DATA& out) override {
    init_data_loads++;
    out = init_data;
  }
  bool standalone_mode() override { return standalone; }
  int report_progress(double, double, double) override {
    progress_reports++;
    return 0;
  }
  int report_progress_ex(double, double, double, int pid, double sent, double received) override {
    reported_pids.push_back(pid);
    reported_bytes.push_back({sent, received});
    if (progress_ex_results.empty()) return 0;
    int rc = progress_ex_results.front();
    progress_ex_results.pop_front();
    return rc;
  }
  bool checkpoint_due() override { return checkpoint_is_due; }
  void checkpoint_done() override { checkpoints_done++; }
  int send_trickle_up(const char* variety, const char* text) override {
    trickles.push_back(std::string(variety) + ":" + text);
    return trickle_result;
  }
  void update_graphics_status(double, double, double) override { graphics_updates++; }
  void finish(int status, const char* message, bool is_notice) override {
    end(ENDING::FINISH, status, message, is_notice);
  }
  int temporary_exit(int delay, const char* reason, bool is_notice) override {
    temporary_exit_calls++;
    if (temporary_exit_failures > 0) {
      temporary_exit_failures--;
      return E_FOPEN;
    }
    end(ENDING::TEMPORARY, delay, reason, is_notice);
    return 0;
  }
  void exit_process(int status) override { end(ENDING::EXIT, status, nullptr, false); }

 private:
  void end(ENDING::KIND kind, int status, const char* text, bool notice) {
    EXPECT_EQ(ending.kind, ENDING::NONE) << "the process ended twice";
    ending.kind = kind;
    ending.status = status;
    ending.has_text = text != nullptr;
    ending.text = text ? text : "";
    ending.notice = notice;
  }
};

// A controller whose every operation is recorded in `calls` (name, and the
// argument where it matters: "create_snapshot", "set_cpu_usage 50") and
// answers from `results` (0 when not set). Log classifiers answer true
// when vm_log_tail holds their marker text.
class SCRIPTED_VM : public VBOX_BASE {
 public:
  std::vector<std::string> calls;
  std::map<std::string, int> results;
  // Called at every poll, before it answers: scripts the VM's state.
  std::function<void(SCRIPTED_VM&)> on_poll;
  // Seconds each poll takes on the fake clock (a slow hypervisor).
  std::function<double(int)> poll_seconds;
  FAKE_ENV* env = nullptr;
  int polls = 0;
  double cpu = 0;
  std::string vm_log;  // what read_vm_log returns
  int exit_status = 0;
  bool guest_oom = false, host_oom = false;

  SCRIPTED_VM() { runner = nullptr; }

  int rec(const std::string& call, const std::string& key = "") {
    calls.push_back(call);
    auto it = results.find(key.empty() ? call : key);
    return it == results.end() ? 0 : it->second;
  }
  // Position of the first call named `name` (or -1).
  int index_of(const std::string& name) const {
    for (size_t i = 0; i < calls.size(); i++) {
      if (calls[i] == name) return static_cast<int>(i);
    }
    return -1;
  }
  int count_of(const std::string& name) const {
    int n = 0;
    for (const auto& c : calls) n += c == name;
    return n;
  }
  bool called(const std::string& name) const { return index_of(name) >= 0; }

  int initialize() override { return rec("initialize"); }
  int create_vm() override { return rec("create_vm"); }
  int register_vm() override { return rec("register_vm"); }
  int deregister_vm(bool) override { return rec("deregister_vm"); }
  int remove_stale_vm() override { return rec("remove_stale_vm"); }
  int poll(bool) override {
    polls++;
    if (env && poll_seconds) env->advance(poll_seconds(polls));
    if (on_poll) on_poll(*this);
    return rec("poll");
  }
  int start() override { return rec("start"); }
  int stop() override { return rec("stop"); }
  int poweroff() override {
    is_online = false;
    return rec("poweroff");
  }
  int pause() override {
    int rc = rec("pause");
    if (!rc) is_paused = true;
    return rc;
  }
  int resume() override {
    int rc = rec("resume");
    if (!rc) is_paused = false;
    return rc;
  }
  int create_snapshot(double) override { return rec("create_snapshot"); }
  int delete_stale_snapshots(bool) override { return rec("delete_stale_snapshots"); }
  int restore_snapshot() override { return rec("restore_snapshot"); }
  int run(bool restore) override {
    int rc = rec(restore ? "run restore" : "run", "run");
    run_failed_step = rc ? run_step : RUN_STEP_NONE;
    start_wrote_vm_log = rc && run_step == RUN_STEP_START && run_wrote_vm_log;
    if (!rc) {
      machine_name = master_name;
      vm_process_pid = 4321;
    }
    return rc;
  }
  // The step a failing run() records, and for a failed start whether the
  // VM log is that start's.
  RUN_STEP run_step = RUN_STEP_START;
  bool run_wrote_vm_log = true;
  void cleanup() override { rec("cleanup"); }
  void report_hypervisor_logs(bool include) override {
    rec(include ? "report_hypervisor_logs" : "report_hypervisor_logs quiet");
  }
  void status_report_hook() override { rec("status_report_hook"); }
  int check_registration() override { return rec("check_registration"); }
  bool check_host_ready(std::string& reason) override {
    reason = host_not_ready_reason;
    return rec("check_host_ready") == 0;
  }
  bool check_hdd_registration() override { return false; }
  bool has_extension_pack() override { return true; }
  bool is_hwaccel_disabled() override { return has("VERR_VMX_MSR_ALL_VMX_DISABLED"); }
  bool is_hwaccel_in_use() override { return has("VERR_VMX_IN_VMX_ROOT_MODE"); }
  bool is_hwaccel_unsupported() override { return has("VERR_VMX_NO_VMX"); }
  bool is_out_of_memory() override { return host_oom || has("VERR_EM_NO_MEMORY"); }
  bool is_guest_out_of_memory() override { return guest_oom; }
  int find_guest_additions(std::string&) override { return E_NOT_FOUND; }
  int find_default_interface(std::string&) override { return E_NOT_FOUND; }
  int network_bytes_sent(double& b) override {
    b = bytes_sent;
    return rec("network_bytes_sent");
  }
  int network_bytes_received(double& b) override {
    b = bytes_received;
    return rec("network_bytes_received");
  }
  int vm_process_id() override { return 0; }
  int vm_exit_code(int& status) override {
    status = exit_status;
    return rec("vm_exit_code");
  }
  double vm_cpu_time() override {
    rec("vm_cpu_time");
    return cpu;
  }
  int read_vboxsvc_log(std::string&, bool, unsigned) override { return E_NOT_FOUND; }
  int read_vm_log(std::string& out, bool, unsigned) override {
    rec("read_vm_log");
    out = vm_log;
    return 0;
  }
  int read_vm_startup_log(std::string&, bool, unsigned) override { return E_NOT_FOUND; }
  int set_network_access(bool on) override {
    int rc = rec(on ? "link on" : "link off", "set_network_access");
    if (!rc) network_disabled = !on;
    return rc;
  }
  int set_cpu_usage(int percent) override {
    return rec("set_cpu_usage " + std::to_string(percent), "set_cpu_usage");
  }
  int set_network_usage(int kb) override {
    int rc = rec("set_network_usage " + std::to_string(kb), "set_network_usage");
    if (!rc) applied_network_limit = kb;
    return rc;
  }
  // A limit left on the VM by an earlier run (or this one's).
  bool limit_left_by_earlier_run = false;
  bool network_limit_in_force() override {
    return limit_left_by_earlier_run || applied_network_limit != 0;
  }
  int lower_vm_priority() override { return rec("lower_vm_priority"); }
  int reset_vm_priority() override { return rec("reset_vm_priority"); }

  std::string host_not_ready_reason;
  double bytes_sent = 0, bytes_received = 0;

 private:
  bool has(const char* marker) const { return vm_log_tail.find(marker) != std::string::npos; }
};

// The process ended this way: kind, status (or delay), and the message or
// reason (nullptr: none was passed).
inline void expect_ending(const ENDING& ending, ENDING::KIND kind, int status, const char* text) {
  EXPECT_EQ(ending.kind, kind);
  EXPECT_EQ(ending.status, status);
  EXPECT_EQ(ending.has_text, text != nullptr);
  if (text) {
    EXPECT_EQ(ending.text, text);
  }
}

// Every call of `calls` was made, in this order (others may fall between).
inline void expect_calls_in_order(const SCRIPTED_VM& vm, const std::vector<std::string>& calls) {
  int at = -1;
  for (const std::string& call : calls) {
    int i = vm.index_of(call);
    EXPECT_GT(i, at) << call << " missing or out of order";
    at = i;
  }
}

inline void clear_status() {
  tavix_status.no_heartbeat = 0;
  tavix_status.suspended = 0;
  tavix_status.quit_request = 0;
  tavix_status.reread_app_info = 0;
  tavix_status.abort_request = 0;
  tavix_status.network_suspended = 0;
}

// Each test in its own slot directory, with the fake runtime in force and
// the standard error captured (log()).
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(slot_.ok());
    set_driver_env(&env_);
    keep_unsent_totals(false, st_, 0);
    clear_status();
    reset_status_trickle();
    vm_.env = &env_;
    vm_.is_online = true;
    vm_.master_name = vm_.machine_name = "tavix_test";
    vm_.hypervisor_version = "7.1.4";  // as initialize finds a current host
  }
  void TearDown() override {
    set_driver_env(nullptr);
    clear_status();
  }

  // Runs passes until the process ends or `max_passes` ran; the passes run.
  int run_passes(int max_passes) {
    int n = 0;
    while (n < max_passes && env_.ending.kind == ENDING::NONE) {
      n++;
      if (!main_loop_pass_for_test()) break;
    }
    return n;
  }
  bool main_loop_pass_for_test();

  std::string log() { return capture_.text(); }

 public:  // for the setup functions of case tables
  lib_test::ScopedSlot slot_;
  lib_test::StderrCapture capture_;
  FAKE_ENV env_;
  SCRIPTED_VM vm_;
  DRIVER_STATE st_;
};

inline bool DriverTest::main_loop_pass_for_test() { return main_loop_pass(st_, vm_); }

}  // namespace driver_test

#endif  // DRIVER_DRIVER_TEST_SUPPORT_H_
