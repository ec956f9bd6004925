// The QEMU controller end to end: the real guestkeeper, run by the client
// stand-in, runs a real Linux guest (the image of qemu-job.sh) under QEMU
// with TCG. Each test is one boot of the guest; the guest's plan file says
// what it does. The clock runs 20 times faster than the guest, which runs
// in real time: the client's action times are on the fast clock.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "lib/clock.h"
#include "lib/filesys.h"
#include "lib/lib_test_util.h"
#include "lib/proc_util.h"
#include "qemu/pseudo_file.h"
#include "qemu/qemu_record.h"
#include "qemu/qemu_test_support.h"
#include "tests/e2e_support.h"

namespace {

// The job file's names, which the guest's kit reads from its copy.
const char kNames[] =
    "  <hypervisor>qemu</hypervisor>\n"
    "  <enable_shared_directory/>\n"
    "  <enable_floppyio/>\n"
    "  <copy_to_shared>vbox_job.xml</copy_to_shared>\n"
    "  <copy_to_shared>plan</copy_to_shared>\n"
    "  <fraction_done_filename>progress</fraction_done_filename>\n"
    "  <completion_trigger_file>finished</completion_trigger_file>\n"
    "  <temporary_exit_trigger_file>retry_later</temporary_exit_trigger_file>\n"
    "  <trickle_trigger_file>t.xml</trickle_trigger_file>\n"
    "  <intermediate_upload_file>result.dat</intermediate_upload_file>\n"
    "  <minimum_checkpoint_interval>60</minimum_checkpoint_interval>\n";

// QEMU processes whose working directory lies below dir.
std::vector<int> qemu_processes_below(const std::string& dir) {
  std::vector<int> found;
  DIR* d = opendir("/proc");
  while (d) {
    dirent* e = readdir(d);
    if (!e) break;
    const int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string cmd = read_pseudo_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmd.compare(0, 18, "qemu-system-x86_64") != 0 &&
        cmd.find("/qemu-system-x86_64") == std::string::npos) {
      continue;
    }
    char cwd[4096];
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof(cwd));
    if (n > 0 && std::string(cwd, n).compare(0, dir.size(), dir) == 0) found.push_back(pid);
  }
  if (d) closedir(d);
  return found;
}

// The CPU seconds of the QEMU of the slot's VM (0 when none runs).
double qemu_cpu_seconds(const std::string& slot) {
  DIR* d = opendir(slot.c_str());
  int pid = 0;
  while (d && !pid) {
    dirent* e = readdir(d);
    if (!e) break;
    QEMU_RECORD r;
    if (strncmp(e->d_name, "tavix_", 6) == 0 &&
        read_qemu_record(slot + "/" + e->d_name + "/qemu_vm.json", r) == 0) {
      pid = r.pid;
    }
  }
  if (d) closedir(d);
  return pid ? stat_cpu_seconds(pid) : 0;
}

// The body of an HTTP GET of / on 127.0.0.1:port ("" when nothing answered).
std::string http_get(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  struct timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) == 0) {
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    if (write(fd, request, sizeof(request) - 1) > 0) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof(buf))) > 0) reply.append(buf, n);
    }
  }
  close(fd);
  return reply;
}

class QemuJobTest : public e2e::E2ETest {
 protected:
  void SetUp() override {
    if (!qemu_test::qemu_installed()) GTEST_SKIP() << "QEMU is not installed: test skipped";
    if (!path_exists(GK_QEMU_JOB_IMAGE)) GTEST_SKIP() << "no guest image " GK_QEMU_JOB_IMAGE;
    setenv("GUESTKEEPER_QEMU_ACCEL", "tcg", 1);
    E2ETest::SetUp();
  }
  void TearDown() override {
    if (root_.path().empty() || !qemu_test::qemu_installed()) return;
    const std::vector<int> left = qemu_processes_below(root_.path());
    EXPECT_TRUE(left.empty()) << "QEMU processes left running";
    for (int pid : left) qemu_test::KILL_AT_END(pid).kill_now();
    E2ETest::TearDown();
  }

  // The job: the guest image, the names above, the plan and settings.
  void write_qemu_job(const std::string& plan, const std::string& settings = "") {
    write_job_file("vbox_job.xml", std::string("<vbox_job>\n") + e2e::kJobBasics + kNames +
                                       settings + "</vbox_job>\n");
    write_job_file("plan", plan + "\n");
    // The upload's logical name in the slot: a link to the guest's file.
    write_job_file("result.dat", "<soft_link>shared/result.dat</soft_link>\n");
    ASSERT_EQ(copy_file_contents(GK_QEMU_JOB_IMAGE, (job_ + "/vm_image.vdi").c_str()), 0);
  }

  CLIENT_OPTIONS qemu_options(const std::vector<std::string>& actions) {
    CLIENT_OPTIONS o = options(actions);
    o.max_restarts = 3;
    o.max_restart_delay = 1;
    return o;
  }

  void expect_log_lines(const std::string& log, std::initializer_list<const char*> lines) {
    for (const char* l : lines) EXPECT_NE(log.find(l), std::string::npos) << l << "\n" << log;
  }
};

// Init data over the floppy, progress, a trickle, an upload, a web port
// the host reaches, the network switched off as the link in the guest,
// and the guest's status and message at the end.
TEST_F(QemuJobTest, ExchangeWithTheGuestAndCompletion) {
  write_qemu_job("exchange", "  <enable_network/>\n  <pf_guest_port>80</pf_guest_port>\n");
  std::atomic<bool> done(false);
  std::string page;
  std::thread web([&] {
    // The guest says when its service runs; the host port is announced.
    while (!done && page.empty()) {
      const std::string up = slot_dir() + "/shared/web.up";
      const double port = e2e::xml_number(slot_file("vbox_webapi.xml"), "host_port");
      if (path_exists(up.c_str()) && port > 0) page = http_get(static_cast<int>(port));
      usleep(200 * 1000);
    }
  });
  const CLIENT_REPORT r = run(qemu_options({"900:network-off"}));
  done = true;
  web.join();
  const std::string log = stderr_txt();
  EXPECT_EQ(r.final_status, "finished") << log;
  EXPECT_EQ(r.finish_status, 3);
  EXPECT_EQ(r.finish_message, "exchange done");
  EXPECT_TRUE(r.finish_notice);
  EXPECT_NE(page.find("hello from the guest"), std::string::npos) << page;
  ASSERT_EQ(r.trickles.size(), 1u);
  EXPECT_NE(lib_test::read_file(r.trickles[0]).find("from the guest"), std::string::npos);
  ASSERT_EQ(r.uploads.size(), 1u);
  EXPECT_EQ(r.uploads[0].name, "result.dat");
  EXPECT_GE(r.last_report.fraction_done, 0.4);
  expect_log_lines(
      log, {"Hypervisor: qemu (the job asks for 'qemu')", "Disabling network access for VM."});
  // What the guest saw: the init data the client wrote, the link down.
  const std::string init_seen = lib_test::read_file(slot_dir() + "/shared/init.out");
  EXPECT_FALSE(init_seen.empty());
  EXPECT_NE(init_seen.find("<app_init_data>"), std::string::npos) << init_seen;
  EXPECT_EQ(lib_test::read_file(slot_dir() + "/shared/carrier.out"), "0\n");
}

// Suspension stops the guest's CPU; a periodic checkpoint, then
// guestkeeper killed with SIGKILL: the next start powers the VM that still
// runs off and resumes the guest from the snapshot, and neither the
// checkpoints' times nor the CPU times the client got ever go back.
TEST_F(QemuJobTest, SuspendCheckpointKillAndResume) {
  write_qemu_job("work");
  write_job_file("steps", "70\n");
  write_job_file("vbox_job.xml", std::string("<vbox_job>\n") + e2e::kJobBasics + kNames +
                                     "  <copy_to_shared>steps</copy_to_shared>\n</vbox_job>\n");
  std::atomic<bool> done(false);
  double paused_cpu = -1, running_cpu = -1;
  std::thread sampler([&] {
    // The CPU the guest's QEMU used between two moments, in real seconds
    // since the client started it. Client seconds 400 to 600 (real 20 to
    // 30) are the suspension.
    const double start = monotonic_seconds() / time_scale();
    auto cpu_between = [&](double from, double to) {
      auto sleep_until = [&](double t) {
        while (!done && monotonic_seconds() / time_scale() - start < t) usleep(50 * 1000);
      };
      sleep_until(from);
      const double a = qemu_cpu_seconds(slot_dir());
      sleep_until(to);
      return qemu_cpu_seconds(slot_dir()) - a;
    };
    running_cpu = cpu_between(14, 18);
    paused_cpu = cpu_between(23, 27);
  });
  // The kill once the guest runs again and a periodic checkpoint is on
  // record, however late the first checkpoint's random offset (up to 599
  // seconds) puts it: the client kills once the file is there.
  const std::string kill_now = root_.path() + "/kill-now";
  std::thread killer([&] {
    while (!done) {
      const double elapsed = e2e::xml_number(slot_file("vbox_checkpoint.xml"), "elapsed_time");
      if (elapsed > 0 && stderr_txt().find("Client request: resume") != std::string::npos) {
        lib_test::write_file(kill_now, "");
        return;
      }
      usleep(100 * 1000);
    }
  });
  e2e::CHECKPOINT_WATCH checkpoints(slot_dir());
  const CLIENT_REPORT r =
      run(qemu_options({"400:suspend", "600:resume", "file=" + kill_now + ":kill"}));
  done = true;
  sampler.join();
  killer.join();
  checkpoints.stop();
  const std::string log = stderr_txt();
  EXPECT_EQ(r.final_status, "finished") << log;
  EXPECT_EQ(r.finish_status, 0);
  EXPECT_NE(log.find("VM Completion Message: worked."), std::string::npos) << log;
  EXPECT_EQ(r.kills, 1);
  EXPECT_EQ(r.restarts, 1);
  EXPECT_GT(running_cpu, 1.5) << "the guest computes";
  EXPECT_GE(paused_cpu, 0);
  EXPECT_LT(paused_cpu, 0.5) << "the paused guest does not";
  // The second start: the VM of the first still ran.
  const size_t second = log.find("guestkeeper (", log.find("Checkpoint completed."));
  ASSERT_NE(second, std::string::npos) << log;
  const std::string after = log.substr(second);
  const size_t off = after.find("Powering off VM.");
  const size_t restore = after.find("Restore from previously saved snapshot.");
  ASSERT_NE(off, std::string::npos) << after;
  ASSERT_NE(restore, std::string::npos) << after;
  EXPECT_LT(off, restore);
  EXPECT_NE(after.find("Restore completed."), std::string::npos) << after;
  EXPECT_EQ(after.find("boots afresh"), std::string::npos) << after;
  // The restart resumed from a checkpoint the first start wrote, and from
  // there on no time went back.
  ASSERT_FALSE(checkpoints.seen().empty());
  double resumed = -1, resumed_cpu = -1;
  const size_t line = after.find("Restart: resuming from the checkpoint of elapsed time ");
  ASSERT_NE(line, std::string::npos) << after;
  ASSERT_EQ(sscanf(after.c_str() + line,
                   "Restart: resuming from the checkpoint of elapsed time %lf seconds (CPU time "
                   "%lf",
                   &resumed, &resumed_cpu),
            2)
      << after.substr(line, 120);
  bool written = false;
  for (const auto& c : checkpoints.seen()) {
    // The line gives whole seconds.
    written =
        written || (std::fabs(c.elapsed - resumed) <= 0.5 && std::fabs(c.cpu - resumed_cpu) <= 0.5);
  }
  EXPECT_TRUE(written) << "resumed from " << resumed << " s, CPU " << resumed_cpu;
  EXPECT_GT(resumed, 0);
  for (const std::string& back : checkpoints.went_back()) ADD_FAILURE() << back;
  for (const std::string& back : r.times_back) ADD_FAILURE() << "status report " << back;
  EXPECT_GT(r.status_reports, 0);
  EXPECT_GE(r.last_report.checkpoint_cpu_time, resumed_cpu - 1);
}

// Quit with saved state, then the guest's own temporary exit: each
// snapshots the guest (its share unmounted), powers the VM off, and the
// next start resumes it where it was.
TEST_F(QemuJobTest, SavedStateAndTemporaryExitResume) {
  write_qemu_job("tempexit", "  <enable_vm_savestate_usage/>\n");
  const CLIENT_REPORT r = run(qemu_options({"500:quit-restart"}));
  const std::string log = stderr_txt();
  EXPECT_EQ(r.final_status, "finished") << log;
  EXPECT_EQ(r.finish_status, 0);
  EXPECT_NE(log.find("VM Completion Message: resumed and done."), std::string::npos) << log;
  ASSERT_EQ(r.temporary_exits.size(), 2u) << log;
  EXPECT_EQ(r.temporary_exits[1].reason, "back in five seconds");
  size_t restores = 0;
  for (size_t at = log.find("Restore completed."); at != std::string::npos;
       at = log.find("Restore completed.", at + 1)) {
    ++restores;
  }
  EXPECT_EQ(restores, 2u) << log;
  expect_log_lines(log, {"VM Temporary Exit File Detected.", "Stopping VM."});
  EXPECT_EQ(log.find("boots afresh"), std::string::npos) << log;
}

// Abort: the job ends at once, nothing of the VM is left.
TEST_F(QemuJobTest, Abort) {
  write_qemu_job("work");
  const CLIENT_REPORT r = run(qemu_options({"400:abort"}));
  EXPECT_EQ(r.final_status, "finished") << stderr_txt();
  EXPECT_EQ(r.finish_status, 194);
  DIR* d = opendir(slot_dir().c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    const std::string path = slot_dir() + "/" + e->d_name;
    EXPECT_FALSE(strncmp(e->d_name, "tavix_", 6) == 0 && is_directory(path.c_str()))
        << e->d_name << ": the VM's folder is left in the slot";
  }
  EXPECT_FALSE(path_exists((slot_dir() + "/vm_image.vdi").c_str()));
  if (d) closedir(d);
}

// A kernel panic reaches QEMU through pvpanic: the job fails as a crash,
// never a clean end.
TEST_F(QemuJobTest, GuestPanicIsACrash) {
  write_qemu_job("panic");
  const CLIENT_REPORT r = run(qemu_options({}));
  const std::string log = stderr_txt();
  EXPECT_EQ(r.final_status, "finished") << log;
  EXPECT_EQ(r.finish_status, 194);
  expect_log_lines(log, {"The guest reported a kernel panic (pvpanic).",
                         "VM state change detected. (old = 'running', new = 'guest-panicked')",
                         "VM Premature Shutdown Detected."});
}

// A disk QEMU cannot open fails the job, with QEMU's own words attached.
TEST_F(QemuJobTest, DiskQemuCannotOpenFailsWithItsLog) {
  write_qemu_job("work");
  write_job_file("vm_image.vdi", std::string("QFI\xfb\0\0\0\3", 8) + std::string(4096, 'x'));
  const CLIENT_REPORT r = run(qemu_options({}));
  const std::string log = stderr_txt();
  EXPECT_EQ(r.final_status, "finished") << log;
  EXPECT_NE(r.finish_status, 0);
  expect_log_lines(log, {"ERROR: QEMU cannot read the disk image vm_image.vdi.",
                         "    VM Execution Log:", "Could not open"});
}

}  // namespace
