// guestkeeper --check-job, the real binary: its VM plan is what the real
// job then runs against the hypervisor stand-in, and its exit status and
// report are what a project team sees.
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/spawn_process.h"
#include "tests/e2e_support.h"

namespace e2e {
namespace {

struct CHECK_RUN {
  int status = -1;
  std::string out;
};

// guestkeeper --check-job ARGS..., its exit status and all it printed.
CHECK_RUN run_check(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {GK_BIN_DIR "/guestkeeper", "--check-job"};
  argv.insert(argv.end(), args.begin(), args.end());
  SPAWN_OPTIONS o;
  o.capture_output = true;
  SPAWNED_CHILD child;
  int error_number = 0;
  CHECK_RUN r;
  if (spawn_process(argv, o, child, error_number) != 0) return r;
  char buf[4096];
  ssize_t n;
  while ((n = read(child.output_fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) r.out.append(buf, static_cast<size_t>(n));
  }
  close(child.output_fd);
  int ws = wait_child(child.pid);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

// A plan line's arguments after "VBoxManage -q ", split as the tool
// receives them: at blanks outside double quotes, the quotes removed.
std::vector<std::string> plan_args(const std::string& line) {
  std::vector<std::string> args;
  std::string arg;
  bool quoted = false, have = false;
  for (char ch : line.substr(std::string("VBoxManage -q ").size())) {
    if (ch == '"') {
      quoted = !quoted;
      have = true;
    } else if (ch == ' ' && !quoted) {
      if (have) args.push_back(arg);
      arg.clear();
      have = false;
    } else {
      arg += ch;
      have = true;
    }
  }
  if (have) args.push_back(arg);
  return args;
}

// The lines of the report's plan: the commands, "  VBoxManage -q ...".
std::vector<std::string> plan_lines(const std::string& report) {
  std::vector<std::string> lines;
  size_t at = 0;
  const std::string mark = "\n  VBoxManage -q ";
  while ((at = report.find(mark, at)) != std::string::npos) {
    size_t end = report.find('\n', at + 1);
    lines.push_back(report.substr(at + 3, end - at - 3));
    at = end;
  }
  return lines;
}

// One call of emu-calls.log, "[VBoxManage] [-q] [arg]...", as its
// arguments after "-q".
std::vector<std::string> call_args(const std::string& line) {
  std::vector<std::string> args;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '[') continue;
    std::string arg;
    for (++i; i < line.size() && line[i] != ']'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        ++i;
        arg += line[i] == 'n' ? '\n' : line[i];
      } else {
        arg += line[i];
      }
    }
    args.push_back(arg);
  }
  if (args.size() >= 2) args.erase(args.begin(), args.begin() + 2);
  return args;
}

std::string shown(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += "[" + a + "] ";
  return s;
}

void substitute(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

class CheckJobTest : public E2ETest {
 protected:
  // The check's plan for the job directory against the commands create_vm
  // ran in the real job just before: equal once the real run's slot path
  // and the ports it allocated (as it announced them) stand where the plan
  // has its own and "{port}".
  // The check runs with the slot's init_data.xml, so the VM name is the
  // real run's.
  void expect_plan_matches_run(const std::vector<std::string>& host_options,
                               const std::string& variant) {
    ASSERT_TRUE(lib_test::write_file(job_ + "/init_data.xml", slot_file("init_data.xml")));
    std::vector<std::string> args = {job_};
    args.insert(args.end(), host_options.begin(), host_options.end());
    CHECK_RUN check = run_check(args);
    EXPECT_EQ(check.status, 0) << check.out;
    std::vector<std::string> plan = plan_lines(check.out);
    ASSERT_GT(plan.size(), 20u) << check.out;
    EXPECT_NE(check.out.find(variant), std::string::npos) << variant << check.out;

    std::vector<std::vector<std::string>> calls;
    std::string log = calls_log();
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\n', start);
      calls.push_back(call_args(log.substr(start, end - start)));
      start = end + 1;
    }
    size_t first = 0;
    while (first < calls.size() && (calls[first].empty() || calls[first][0] != "createvm")) ++first;
    ASSERT_LT(first, calls.size()) << log;
    ASSERT_LE(first + plan.size(), calls.size()) << log;

    const std::string web = std::to_string(announced_port("vbox_webapi.xml"));
    const std::string rdp = std::to_string(announced_port("vbox_remote_desktop.xml"));
    ASSERT_NE(web, "0");
    ASSERT_NE(rdp, "0");
    for (size_t i = 0; i < plan.size(); ++i) {
      std::vector<std::string> want = calls[first + i];
      for (size_t k = 0; k < want.size(); ++k) {
        substitute(want[k], slot_dir(), job_);
        substitute(want[k], ",127.0.0.1," + web + ",,", ",127.0.0.1,{port},,");
        if (k > 0 && want[k - 1] == "--vrdeport" && want[k] == rdp) want[k] = "{port}";
      }
      EXPECT_EQ(shown(plan_args(plan[i])), shown(want)) << "command " << i;
    }
    // Creation ended where the plan ends: next the VM's state is read.
    const std::vector<std::string>& next = calls[first + plan.size()];
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next[0], "showvminfo") << shown(next);
  }

  // A port the job announced to the client (vbox_webapi.xml,
  // vbox_remote_desktop.xml); 0 when none.
  int announced_port(const char* file) {
    std::string text = slot_file(file);
    size_t at = text.find("<host_port>");
    return at == std::string::npos ? 0 : atoi(text.c_str() + at + 11);
  }
};

TEST_F(CheckJobTest, PlanIsWhatTheJobRuns) {
  static const struct {
    const char* name;
    const char* settings;
    const char* rules;
    std::vector<std::string> host_options;
    const char* variant;  // in the plan of this host
  } cases[] = {
      {"default host",
       "  <enable_network/>\n  <pf_guest_port>80</pf_guest_port>\n",
       "",
       {},
       "--vrdeport {port} "},
      {"old host, SATA",
       "  <vm_disk_controller_type>sata</vm_disk_controller_type>\n"
       "  <vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n"
       "  <enable_network/>\n  <pf_guest_port>80</pf_guest_port>\n",
       "set version 4.2.20\n",
       {"--host-version", "4.2.20"},
       "--hostiocache off --sataportcount 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_job(std::string(c.settings) +
                  "  <enable_shared_directory/>\n  <enable_floppyio/>\n"
                  "  <enable_remotedesktop/>\n"
                  "  <completion_trigger_file>done</completion_trigger_file>\n"
                  "  <fraction_done_filename>progress</fraction_done_filename>\n"
                  "  <minimum_checkpoint_interval>600</minimum_checkpoint_interval>\n",
              "boot 2\nwrite shared/progress \"0.5\\n\"\nwrite shared/done \"0\\n0\\n\"\nidle\n");
    // No guest additions on the host: the plan's host has none either.
    write_rules(std::string(c.rules) + "set additions-iso " + root_ / "no-additions.iso" + "\n");
    remove((home_ + "/emu-calls.log").c_str());
    CLIENT_REPORT r = run();
    ASSERT_EQ(r.final_status, "finished") << stderr_txt();
    ASSERT_EQ(r.finish_status, 0) << stderr_txt();
    expect_plan_matches_run(c.host_options, c.variant);
  }
}

TEST_F(CheckJobTest, ReportAndExitStatus) {
  // A misspelt key on line 3, letters in a number on line 4, and an ISO
  // job on an IDE model without the additions port.
  write_job_file("vbox_job.xml",
                 "<vbox_job>\n"
                 "  <os_name>Linux26_64</os_name>\n"
                 "  <memory_sise_mb>512</memory_sise_mb>\n"
                 "  <job_duration>a day</job_duration>\n"
                 "  <enable_isocontextualization/>\n"
                 "  <vm_disk_controller_model>ICH6</vm_disk_controller_model>\n"
                 "</vbox_job>\n");
  write_job_file("vm_isocontext.iso", "iso");
  CHECK_RUN r = run_check({job_, "--host-features", "fpu sse2"});
  EXPECT_EQ(r.status, 1) << r.out;
  for (const char* part : {
           "  - unknown element `memory_sise_mb` (line 3); did you mean `memory_size_mb`?\n",
           "  - job_duration (line 4): `a day` is not a number\n",
           "  memory_size_mb                 0 *\n",
           "  - memory_size_mb is missing or 0",
           "  - enable_isocontextualization on an IDE controller of model 'ICH6'",
           "  - job_duration is 0 and completion_trigger_file is not named",
           "  - VM creation would fail (-178",
           "  host: VirtualBox 7.1.4, processor features \"fpu sse2\", extension pack yes",
       }) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part << r.out;
  }
  // Nothing was run or made: no call reached the hypervisor stand-in.
  EXPECT_EQ(calls_log(), "");

  // A file that cannot be read, and none at all: the job would end at once.
  ASSERT_EQ(remove((job_ + "/vbox_job.xml").c_str()), 0);
  ASSERT_EQ(mkdir((job_ + "/vbox_job.xml").c_str(), 0700), 0);
  r = run_check({job_});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("is not a regular file"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("VM plan"), std::string::npos) << r.out;
  r = run_check({job_ + "/nowhere"});
  EXPECT_EQ(r.status, 2) << r.out;
  r = run_check({job_, "--extpack", "perhaps"});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("--extpack needs yes or no"), std::string::npos) << r.out;
}

// An OS type the hypervisor does not know is caught by the checker, and
// the stand-in, which reads the same table, refuses it as the job runs.
TEST_F(CheckJobTest, UnknownOsTypeIsWarnedAndRefusedByTheHypervisor) {
  write_job("  <job_duration>60</job_duration>\n", "boot 2\nidle\n");
  write_job_file("vbox_job.xml",
                 "<vbox_job>\n  <os_name>Linux99_128</os_name>\n"
                 "  <memory_size_mb>256</memory_size_mb>\n  <job_duration>60</job_duration>\n"
                 "</vbox_job>\n");
  CHECK_RUN r = run_check({job_});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("  - os_name `Linux99_128` is not an OS type VirtualBox knows: creating "
                       "the VM would fail\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Checkpoints (information, not a warning)\n  the first one at 600 to "
                       "1199 s of elapsed time"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n1 warning\n"), std::string::npos) << r.out;
  CLIENT_REPORT job = run();
  EXPECT_EQ(job.final_status, "finished") << stderr_txt();
  EXPECT_NE(job.finish_status, 0);
  EXPECT_NE(stderr_txt().find("Guest OS type 'Linux99_128' is invalid"), std::string::npos)
      << stderr_txt();
}

}  // namespace
}  // namespace e2e
