/*
 * Builds the tree of one end-to-end job, runs the client on it in this process or as a child
 * program, and gives the tests helpers to read what the run left behind. SetUp names the paths,
 * the write methods fill the job and hypervisor directories, a run method executes the job, and
 * TearDown then looks for VM processes and registry entries that outlived it. Both run overloads
 * also hold guestkeeper's closing lines in stderr.txt against the client's report; runs through
 * the tavix-client program skip that comparison. Free functions poll files and /proc while a job
 * is still going, and CHECKPOINT_WATCH does so from a thread of its own.
 */
#include "tests/e2e_support.h"

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "emulator/client/client_session.h"
#include "emulator/hypervisor/registry.h"
#include "emulator/hypervisor/vm_process.h"
#include "lib/job_endings.h"
#include "lib/log_text.h"
#include "lib/spawn_process.h"

namespace e2e {

namespace {

// Every way out of guestkeeper writes its closing line, and the line says
// what the client then saw: each temporary exit's delay and reason in
// order, and the finish status of a finished job.
void expect_closing_lines(const std::string& log, const CLIENT_REPORT& r) {
  std::vector<JOB_END> ends;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    at = end + 1;
    // The offset of 3 skips "): ", so the parser gets the text from "Ending: " on. Lines without
    // the mark, or that do not parse, are passed over.
    const size_t mark = line.find("): Ending: ");
    JOB_END e;
    if (mark != std::string::npos && parse_closing_line(line.substr(mark + 3), e)) {
      ends.push_back(e);
    }
  }
  std::vector<JOB_END> temporary;
  for (size_t i = 0; i < ends.size(); i++) {
    // A temporary exit directly followed by an unrecorded entry is left out, because the list is
    // matched one to one with the exits in the client's report.
    const bool unrecorded =
        i + 1 < ends.size() && ends[i + 1].ending == END_TEMPORARY_EXIT_UNRECORDED;
    if (job_ending_info(ends[i].ending).kind == ENDING_TEMPORARY && !unrecorded) {
      temporary.push_back(ends[i]);
    }
  }
  // Equal sizes keep the indexing below in range. A failed ASSERT leaves only this helper, so the
  // calling run() still returns its report.
  ASSERT_EQ(temporary.size(), r.temporary_exits.size()) << log;
  for (size_t i = 0; i < temporary.size(); i++) {
    EXPECT_EQ(temporary[i].delay, r.temporary_exits[i].delay) << i;
    // The report holds the raw reason, which may contain a line end ("Back soon\n"), while a
    // closing line is a single line; log_safe brings the raw text to the logged form.
    EXPECT_EQ(temporary[i].reason, log_safe(r.temporary_exits[i].reason)) << i;
  }
  if (r.final_status == "finished") {
    ASSERT_FALSE(ends.empty()) << log;
    EXPECT_EQ(job_ending_info(ends.back().ending).kind, ENDING_FINISH) << ends.back().ending;
    EXPECT_EQ(ends.back().status, r.finish_status);
  }
}

}  // namespace

const char* const kJobBasics =
    "  <os_name>Linux26_64</os_name>\n"
    "  <memory_size_mb>256</memory_size_mb>\n";

void E2ETest::SetUp() {
  // Every path of the test is built on the root, so nothing may go on without one.
  ASSERT_FALSE(root_.path().empty());
  job_ = root_ / "job";
  work_ = root_ / "work";
  home_ = root_ / "home";
  ASSERT_EQ(mkdir(job_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
  // Set in the environment so that the programs started later inherit it, and overwritten for each
  // test so that each has a registry of its own.
  setenv("VBOX_USER_HOME", home_.c_str(), 1);
}

void E2ETest::TearDown() {
  std::vector<int> left = vm_processes(home_);
  EXPECT_TRUE(left.empty()) << "VM processes left running";
  // Killed only after the failure is recorded: a leftover fails this test but does not run on into
  // the next.
  for (int pid : left) kill(pid, SIGKILL);
  emu::Session s(home_);
  if (!vm_kept_) {
    EXPECT_TRUE(s.machines.empty()) << "a VM is left registered";
    EXPECT_TRUE(s.media.empty()) << "media are left registered";
    EXPECT_TRUE(s.inaccessible.empty()) << "an inaccessible VM is left registered";
  }
  for (const auto& m : s.machines) {
    EXPECT_TRUE(m.state != "running" && m.state != "paused") << m.name << " " << m.state;
  }
}

// The settings are pasted in as they are, so they must be whole XML elements. Tests call this
// again between runs to replace both files.
void E2ETest::write_job(const std::string& settings, const std::string& guest) {
  write_job_file("vbox_job.xml",
                 std::string("<vbox_job>\n") + kJobBasics + settings + "</vbox_job>\n");
  write_job_file("vm_image.vdi", "#!emu-guest\n" + guest);
}

void E2ETest::write_job_file(const std::string& name, const std::string& content) {
  ASSERT_TRUE(lib_test::write_file(job_ + "/" + name, content));
}

void E2ETest::write_rules(const std::string& text) {
  ASSERT_TRUE(lib_test::write_file(home_ + "/emu-faults.txt", text));
}

// With max_restarts at 0 a temporary exit ends the run; a test that wants the job resumed raises
// it before calling run().
CLIENT_OPTIONS E2ETest::options(const std::vector<std::string>& actions) {
  CLIENT_OPTIONS o;
  o.job_dir = job_;
  o.work_dir = work_;
  o.program = GK_BIN_DIR "/guestkeeper";
  o.display = DISPLAY_MODE::QUIET;
  o.timeout = 3000;
  o.max_restarts = 0;
  o.max_restart_delay = 1;
  for (const std::string& text : actions) {
    SCHEDULED_ACTION a;
    std::string error;
    EXPECT_TRUE(parse_scheduled_action(text, a, error)) << error;
    o.actions.push_back(a);
  }
  return o;
}

CLIENT_REPORT E2ETest::run(const CLIENT_OPTIONS& opts) {
  CLIENT_REPORT report;
  FILE* out = fopen("/dev/null", "w");
  run_client(opts, report, nullptr, out ? out : stdout);
  if (out) fclose(out);
  // Read after run_client has returned, when the closing lines are written. A report that names no
  // slot directory falls back to slot 0.
  expect_closing_lines(
      lib_test::read_file((report.slot_dir.empty() ? slot_dir() : report.slot_dir) + "/stderr.txt"),
      report);
  return report;
}

CLIENT_REPORT E2ETest::run(CLIENT_OPTIONS opts, const std::string& events_path) {
  CLIENT_REPORT report;
  FILE* out = fopen(events_path.c_str(), "w");
  EXPECT_NE(out, nullptr) << events_path;
  // ASSERT macros need a void function, so a failed open is recorded by EXPECT and the untouched
  // report returned.
  if (!out) return report;
  setvbuf(out, nullptr, _IOLBF, 0);  // each line readable once written
  opts.display = DISPLAY_MODE::LINES;
  run_client(opts, report, nullptr, out);
  fclose(out);
  expect_closing_lines(
      lib_test::read_file((report.slot_dir.empty() ? slot_dir() : report.slot_dir) + "/stderr.txt"),
      report);
  return report;
}

int E2ETest::run_client_program(const char* time_scale, const std::vector<std::string>& client_args,
                                std::string& report) {
  const std::string report_path = work_ + ".report.json";
  std::vector<std::string> argv = {
      GK_BIN_DIR "/tavix-client", "--job",    job_,        "--work",    work_,  "--program",
      GK_BIN_DIR "/guestkeeper",  "--report", report_path, "--display", "quiet"};
  argv.insert(argv.end(), client_args.begin(), client_args.end());
  // Only the client and what it starts run on that clock.
  const char* scale = getenv("GUESTKEEPER_TIME_SCALE");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  const std::string test_scale = scale ? scale : "";
  setenv("GUESTKEEPER_TIME_SCALE", time_scale, 1);
  SPAWN_OPTIONS options;
  SPAWNED_CHILD child;
  int error_number = 0;
  const int rc = spawn_process(argv, options, child, error_number);
  // Put back before rc is looked at, so the failure path restores the test's clock too. The child
  // already has its own copy of the environment.
  setenv("GUESTKEEPER_TIME_SCALE", test_scale.c_str(), 1);
  if (rc != 0) {
    ADD_FAILURE() << "tavix-client did not start: " << strerror(error_number);
    return -1;
  }
  const int status = wait_child(child.pid);
  report = lib_test::read_file(report_path);
  return status;
}

// The name must be new within the test, since mkdir fails on an existing directory. On failure the
// test is marked failed and the child comes back without a started process; otherwise the caller
// has to wait for it.
SPAWNED_CHILD E2ETest::start_job_in_slot(const std::string& name, int slot,
                                         const std::string& settings, const std::string& guest,
                                         const std::vector<std::string>& client_args) {
  SPAWNED_CHILD child;
  const std::string dir = root_ / name;
  if (mkdir(dir.c_str(), 0755) != 0 ||
      !lib_test::write_file(dir + "/vbox_job.xml", std::string("<vbox_job>\n") + kJobBasics +
                                                       settings + "</vbox_job>\n") ||
      !lib_test::write_file(dir + "/vm_image.vdi", "#!emu-guest\n" + guest)) {
    ADD_FAILURE() << "cannot write the job directory " << dir;
    return child;
  }
  const std::string n = std::to_string(slot);
  std::vector<std::string> argv = {GK_BIN_DIR "/tavix-client",
                                   "--job",
                                   dir,
                                   "--work",
                                   work_,
                                   "--slot",
                                   n,
                                   "--report",
                                   work_ + "/report_" + n + ".json",
                                   "--program",
                                   GK_BIN_DIR "/guestkeeper",
                                   "--display",
                                   "quiet",
                                   "--timeout",
                                   "3000"};
  argv.insert(argv.end(), client_args.begin(), client_args.end());
  SPAWN_OPTIONS o;
  o.output_file = root_ / ("client_" + n + ".txt");
  int error_number = 0;
  if (spawn_process(argv, o, child, error_number) != 0) {
    ADD_FAILURE() << "tavix-client did not start: " << strerror(error_number);
  }
  return child;
}

std::string E2ETest::slot_file(const std::string& name) const {
  return lib_test::read_file(slot_dir() + "/" + name);
}

std::string E2ETest::calls_log() const { return lib_test::read_file(home_ + "/emu-calls.log"); }

int E2ETest::count(const std::string& text, const std::string& part) const {
  return lib_test::count_of(text, part);
}

std::string line_after(const std::string& text, const std::string& part) {
  const size_t at = text.find(part);
  if (at == std::string::npos) return "";
  size_t start = text.find('\n', at);
  // Steps over empty lines: in "ERROR: x\n\nnext\n" the first line end is at 8, the next character
  // is another one, so start moves to 9 and "next" is returned.
  while (start != std::string::npos && start + 1 < text.size() && text[start + 1] == '\n') {
    start++;
  }
  if (start == std::string::npos) return "";
  const size_t end = text.find('\n', start + 1);
  return text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

std::vector<int> vm_processes(const std::string& home) { return emu::home_vm_processes(home); }

std::vector<int> guestkeeper_processes(const std::string& slot) {
  return slot_processes(slot, "/guestkeeper");
}

// The program is matched as a suffix of the executable's path, so its leading slash keeps
// "/VBoxManage" from matching a longer file name. The slot is compared with the link text of cwd,
// so it must be an absolute path with no symbolic links or trailing slash.
std::vector<int> slot_processes(const std::string& slot, const std::string& program) {
  std::vector<int> pids;
  DIR* d = opendir("/proc");
  if (!d) return pids;
  while (dirent* e = readdir(d)) {
    const int pid = atoi(e->d_name);
    // Entries of /proc that are not processes have names that atoi turns into 0.
    if (pid <= 0) continue;
    const std::string proc = std::string("/proc/") + e->d_name;
    char target[4096];
    ssize_t n = readlink((proc + "/exe").c_str(), target, sizeof(target) - 1);
    // The link cannot be read when the process has just ended or belongs to another user; such a
    // process is skipped.
    if (n <= 0) continue;
    target[n] = '\0';
    std::string exe = target;
    // The length is tested first, as the subtraction would otherwise wrap around and compare would
    // throw.
    if (exe.size() < program.size() ||
        exe.compare(exe.size() - program.size(), program.size(), program) != 0) {
      continue;
    }
    n = readlink((proc + "/cwd").c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (slot == target) pids.push_back(pid);
  }
  closedir(d);
  return pids;
}

// The file is read before the deadline is tested, so even a wait of 0 seconds looks once. The
// steady clock is not scaled by GUESTKEEPER_TIME_SCALE.
bool wait_for_text(const std::string& file, const std::string& part, int times, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const std::string text = lib_test::read_file(file);
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    if (n >= times) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool write_whole(const std::string& path, const std::string& content) {
  // In the same directory as the target, so the rename stays on one file system and a reader sees
  // the old file or the new one, never a part.
  const std::string tmp = path + ".tmp-test";
  return lib_test::write_file(tmp, content) && rename(tmp.c_str(), path.c_str()) == 0;
}

double xml_number(const std::string& text, const std::string& name) {
  const std::string open = "<" + name + ">";
  size_t at = text.find(open);
  if (at == std::string::npos) return -1;
  // atof stops at the closing tag: "<cpu_time>100.000000</cpu_time>" gives 100. An element without
  // a number gives 0, not -1.
  return atof(text.c_str() + at + open.size());
}

// The thread calls look() at once, so thread_ must stay the last member declared: members are
// initialized in that order, and the others have to exist before it starts.
CHECKPOINT_WATCH::CHECKPOINT_WATCH(const std::string& slot)
    : file_(slot + "/vbox_checkpoint.xml"), thread_([this] {
        while (!stop_) {
          look();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }) {}

void CHECKPOINT_WATCH::stop() {
  // Makes a second call harmless, as when the destructor follows an explicit stop().
  if (!thread_.joinable()) return;
  stop_ = true;
  // The lists have no lock, so the last look and the test's reading of them must come after the
  // join.
  thread_.join();
  look();  // the file as the run left it
}

void CHECKPOINT_WATCH::look() {
  // The file is replaced whole (rename): a read sees one checkpoint.
  const std::string text = lib_test::read_file(file_);
  // Polling mostly finds the file unchanged; identical text counts as the same checkpoint. Text
  // without the closing tag is no complete checkpoint and is ignored.
  if (text == last_text_ || text.find("</vbox_checkpoint>") == std::string::npos) return;
  last_text_ = text;
  const TIMES now = {xml_number(text, "elapsed_time"), xml_number(text, "cpu_time")};
  if (!seen_.empty()) {
    const TIMES& before = seen_.back();
    // Compared with the checkpoint just before, not with the highest so far: elapsed times 10, 20,
    // 15, 18 with steady CPU time give one entry, for checkpoint 3. Equal times are no step back.
    if (now.elapsed < before.elapsed || now.cpu < before.cpu) {
      char line[160];
      snprintf(line, sizeof(line), "checkpoint %zu: elapsed %.3f, CPU %.3f after %.3f, %.3f",
               seen_.size() + 1, now.elapsed, now.cpu, before.elapsed, before.cpu);
      went_back_.push_back(line);
    }
  }
  seen_.push_back(now);
}

}  // namespace e2e
