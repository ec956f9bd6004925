// What a running job costs the volunteer, beside the floor of a minimal
// supervisor measured in the same run (bench-reference-supervisor).
//   bench-overhead [--hours H] [--scale K] [--program PATH] [--growth]
// The example job runs through the client stand-in for H hours of guest
// time (the computation stretched so that it never ends first) on a clock
// K times faster than real time, while the reference supervisor queries a
// VM of its own in another hypervisor home. The measuring window starts
// once the job's VM has booted and received its init data, and ends H
// hours later, when the client sends <quit/>.
//
// Both processes are sampled from /proc (utime + stime of the process
// alone, VmHWM, VmRSS); tool spawns are the lines of each home's call log.
// With --growth a row per hour of guest time follows: memory, CPU per pass,
// log bytes written in that hour.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/job_run.h"

using namespace bench;

namespace {

const char* const kLogs[] = {"stderr.txt", "vbox_trace.txt", "vbox_replay.txt"};

struct MARK {
  double guest = 0;  // guest seconds since the client started
  PROC_SAMPLE gk, ref, alarm_ref;
  long gk_calls = 0, gk_polls = 0, ref_calls = 0;
  long log_bytes[3] = {0, 0, 0};
};

// A reference supervisor with an idle VM of its own, in a hypervisor home
// of its own so that the call logs stay apart.
struct REFERENCE {
  std::string home, log, vm;
  std::vector<std::string> env;
  pid_t pid = 0;
  std::unique_ptr<LOG_FOLLOWER> calls;

  bool start(const std::string& root, const std::string& name, bool with_alarm) {
    home = root + "/" + name + "-home";
    log = root + "/" + name + ".log";
    vm = "gk_bench_" + name;
    mkdir(home.c_str(), 0755);
    env = {"VBOX_USER_HOME=" + home, "PATH=" + path_with_emulator()};
    const std::string vboxmanage = emulator_dir() + "/VBoxManage";
    if (run_program({vboxmanage, "-q", "createvm", "--name", vm, "--basefolder",
                     root + "/" + name + "-vm", "--register"},
                    env, log) != 0 ||
        run_program({vboxmanage, "-q", "startvm", vm, "--type", "headless"}, env, log) != 0) {
      fprintf(stderr, "bench-overhead: the reference VM did not start (%s)\n", log.c_str());
      return false;
    }
    calls = std::make_unique<LOG_FOLLOWER>(home + "/emu-calls.log");
    calls->new_lines();  // the set-up calls are the benchmark's, not the reference's
    std::vector<std::string> argv = {bin_dir() + "/bench-reference-supervisor", vboxmanage, vm};
    if (with_alarm) argv.push_back("--with-alarm");
    pid = start_program(argv, env, log);
    return pid > 0;
  }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      wait_program(pid);
      pid = 0;
    }
    if (!calls) return;
    const std::string vboxmanage = emulator_dir() + "/VBoxManage";
    run_program({vboxmanage, "-q", "controlvm", vm, "poweroff"}, env, log);
    run_program({vboxmanage, "-q", "unregistervm", vm, "--delete"}, env, log);
    calls.reset();
  }
  ~REFERENCE() { stop(); }
};

std::atomic<bool> interrupted{false};
void on_interrupt(int) { interrupted = true; }

std::string kb_text(long kb) { return fmt("%.1f MB", kb / 1024.0); }

std::string verdict(bool ok) { return ok ? "ok" : "MISS"; }

}  // namespace

int main(int argc, char** argv) {
  double hours = 1, scale = 100;
  bool growth = false;
  std::string program;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--hours" && i + 1 < argc) {
      hours = atof(argv[++i]);
    } else if (arg == "--scale" && i + 1 < argc) {
      scale = atof(argv[++i]);
    } else if (arg == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else if (arg == "--growth") {
      growth = true;
    } else {
      fprintf(stderr,
              "usage: bench-overhead [--hours H] [--scale K] [--program PATH] [--growth]\n");
      return 2;
    }
  }
  setenv("GUESTKEEPER_TIME_SCALE", fmt("%g", scale).c_str(), 1);
  const double period = std::min(0.5, 5 / scale);  // samples at most 5 guest seconds apart
  const double window_start = 120;  // guest seconds: start-up, boot and init data are done
  const double window_end = window_start + hours * 3600;

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_interrupt;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  JOB_RUN run("gk-bench-overhead");
  REFERENCE ref, alarm_ref;
  if (!ref.start(run.root(), "reference", false)) return 1;
  if (!growth && !alarm_ref.start(run.root(), "alarm-reference", true)) return 1;
  JOB_RUN_OPTIONS options;
  options.program = program;
  options.compute = static_cast<long>(window_end * 2);
  // The volunteer's CPU limit keeps the stand-in's busy guest from taking
  // a whole core for the length of the run; guestkeeper's own work per
  // pass does not depend on it.
  // The quit comes well after the last sample, which may be a few guest
  // seconds late.
  options.client_args = {"--cpu-usage-limit",
                         "10",
                         "--at",
                         fmt("%.0f:quit", window_end + 20 + 4 * period * scale),
                         "--timeout",
                         fmt("%.0f", window_end + 3600)};
  if (!run.start(options)) {
    fprintf(stderr, "bench-overhead: the client did not start\n");
    return 1;
  }
  LOG_FOLLOWER gk_calls(run.calls_log());
  long gk_polls = 0;
  std::map<std::string, long> window_calls;  // command word -> calls in the window
  long window_takes = 0;                     // snapshots taken in the window
  std::vector<MARK> marks;
  size_t next_mark = 0;  // 0: window start, h: hour h
  std::vector<double> mark_times = {window_start};
  if (growth) {
    for (int h = 1; h <= static_cast<int>(hours); ++h)
      mark_times.push_back(window_start + h * 3600);
  } else {
    mark_times.push_back(window_end);
  }
  PROC_SAMPLE last_gk, last_ref, last_alarm_ref;
  while (next_mark < mark_times.size() && !interrupted) {
    sleep_real(period);
    const double guest = (mono_now() - run.started_mono()) * scale;
    const pid_t gk = run.job_pid();
    const bool gk_ok = gk > 0 && sample_process(gk, last_gk);
    const bool ref_ok = sample_process(ref.pid, last_ref) &&
                        (growth || sample_process(alarm_ref.pid, last_alarm_ref));
    for (const std::string& line : gk_calls.new_lines()) {
      if (line.find("[showvminfo]") != std::string::npos) ++gk_polls;
      if (next_mark > 0) {
        const size_t a = line.find("] [", line.find("[-q]"));
        const size_t b = line.find(']', a + 3);
        if (a != std::string::npos && b != std::string::npos)
          ++window_calls[line.substr(a + 3, b - a - 3)];
        if (line.find("[snapshot]") != std::string::npos &&
            line.find("] [take]") != std::string::npos)
          ++window_takes;
      }
    }
    ref.calls->new_lines();
    if (guest < mark_times[next_mark]) continue;
    if (!gk_ok || !ref_ok) {
      fprintf(stderr, "bench-overhead: %s ended before %.0f guest seconds (%s)\n",
              gk_ok ? "a reference" : "guestkeeper", guest, run.root().c_str());
      return 1;
    }
    MARK mark;
    mark.guest = guest;
    mark.gk = last_gk;
    mark.ref = last_ref;
    mark.alarm_ref = last_alarm_ref;
    mark.gk_calls = gk_calls.lines();
    mark.gk_polls = gk_polls;
    mark.ref_calls = ref.calls->lines();
    for (int i = 0; i < 3; ++i) mark.log_bytes[i] = file_size(run.slot() + "/" + kLogs[i]);
    marks.push_back(mark);
    ++next_mark;
  }
  if (interrupted) return 1;
  const int client_status = run.wait();
  ref.stop();
  alarm_ref.stop();
  if (client_status != 1 && client_status != 0) {
    fprintf(stderr, "bench-overhead: client exit status %d (%s)\n", client_status,
            run.root().c_str());
  }

  const MARK& first = marks.front();
  const MARK& last = marks.back();
  const double job_hours = (last.guest - first.guest) / 3600;
  const double gk_cpu = (last.gk.cpu_seconds - first.gk.cpu_seconds) / job_hours;
  const double ref_cpu = (last.ref.cpu_seconds - first.ref.cpu_seconds) / job_hours;
  const double gk_spawns = (last.gk_calls - first.gk_calls) / job_hours;
  const double gk_poll_rate = (last.gk_polls - first.gk_polls) / job_hours;
  const double ref_spawns = (last.ref_calls - first.ref_calls) / job_hours;
  const std::string label = job_hours < 0.95
                                ? fmt("%.0f min of job at scale %g", job_hours * 60, scale)
                                : fmt("%.2g h of job at scale %g", job_hours, scale);
  std::string alarm_text;
  if (!growth) {
    const double alarm_cpu = (last.alarm_ref.cpu_seconds - first.alarm_ref.cpu_seconds) / job_hours;
    alarm_text =
        fmt("; with the runtime's 0.1 s SIGALRM %.2f (%.2fx)", alarm_cpu, gk_cpu / alarm_cpu);
  }
  print_row("CPU s per job hour (own, children excluded), " + label, fmt("%.2f", gk_cpu),
            fmt("reference %.2f (%.2fx)%s", ref_cpu, gk_cpu / ref_cpu, alarm_text.c_str()),
            "<= 1.3x reference", verdict(gk_cpu <= 1.3 * ref_cpu));
  std::string others;
  for (const auto& entry : window_calls) {
    if (entry.first == "showvminfo") continue;
    others +=
        fmt("%s%s %.0f", others.empty() ? "" : ", ", entry.first.c_str(), entry.second / job_hours);
  }
  // The state query once per pass, and other tool calls only where the job
  // asks for them (checkpoint snapshots every checkpoint interval). A
  // checkpoint asks for the state twice itself: before it pauses the VM
  // (a VM the client suspended stays paused) and after it resumes it.
  constexpr int kStateQueriesPerCheckpoint = 2;
  const double checkpoint_polls = kStateQueriesPerCheckpoint * window_takes / job_hours;
  print_row("tool spawns per job hour, " + label,
            fmt("%.0f (showvminfo %.0f%s%s)", gk_spawns, gk_poll_rate, others.empty() ? "" : "; ",
                others.c_str()),
            fmt("reference %.0f; %ld checkpoint%s, their state queries %.0f an hour", ref_spawns,
                window_takes, window_takes == 1 ? "" : "s", checkpoint_polls),
            "one state query per pass + checkpoints",
            verdict(gk_poll_rate <= 3600 * 1.01 + checkpoint_polls));
  print_row("peak RSS (VmHWM), " + label, kb_text(last.gk.hwm_kb),
            fmt("reference %s (%.2fx)", kb_text(last.ref.hwm_kb).c_str(),
                static_cast<double>(last.gk.hwm_kb) / last.ref.hwm_kb),
            "<= 1.3x reference", verdict(last.gk.hwm_kb <= 1.3 * last.ref.hwm_kb));
  if (!growth) return 0;

  // Growth: hour by hour.
  for (size_t h = 1; h < marks.size(); ++h) {
    const MARK& a = marks[h - 1];
    const MARK& b = marks[h];
    const long passes = b.gk_polls - a.gk_polls;
    print_row(
        fmt("hour %zu of %.0f: RSS / HWM; CPU per pass; log bytes stderr/trace/replay", h, hours),
        fmt("%ld / %ld kB; %.3f ms", b.gk.rss_kb, b.gk.hwm_kb,
            1000 * (b.gk.cpu_seconds - a.gk.cpu_seconds) / (passes ? passes : 1)),
        fmt("%ld / %ld / %ld B (%ld passes)", b.log_bytes[0] - a.log_bytes[0],
            b.log_bytes[1] - a.log_bytes[1], b.log_bytes[2] - a.log_bytes[2], passes),
        "-", "-");
  }
  const MARK& hour1 = marks[1];
  const double later_hours = (last.guest - hour1.guest) / 3600;
  if (marks.size() > 2) {
    const long grown = last.gk.hwm_kb - hour1.gk.hwm_kb;
    print_row(fmt("memory growth, hour 1 -> hour %.0f", hours),
              fmt("HWM %+ld kB, RSS %+ld kB", grown, last.gk.rss_kb - hour1.gk.rss_kb),
              fmt("HWM %ld kB at hour 1", hour1.gk.hwm_kb), "no growth (<= 64 kB)",
              verdict(grown <= 64));
    const double first_pass =
        (hour1.gk.cpu_seconds - first.gk.cpu_seconds) / (hour1.gk_polls - first.gk_polls);
    const double last_pass = (last.gk.cpu_seconds - marks[marks.size() - 2].gk.cpu_seconds) /
                             (last.gk_polls - marks[marks.size() - 2].gk_polls);
    print_row(
        fmt("CPU per pass, hour %.0f / hour 1", hours),
        fmt("%.3f / %.3f ms (%.2fx)", 1000 * last_pass, 1000 * first_pass, last_pass / first_pass),
        "same run", "does not rise (<= 1.2x)", verdict(last_pass <= 1.2 * first_pass));
  }
  std::string per_hour;
  for (int i = 0; i < 3; ++i) {
    const double steady = marks.size() > 2 ? (last.log_bytes[i] - hour1.log_bytes[i]) / later_hours
                                           : (last.log_bytes[i] - first.log_bytes[i]) / job_hours;
    per_hour += fmt("%s%s %.0f", i ? ", " : "", kLogs[i], steady);
  }
  print_row(fmt("log bytes per job hour (%s)", marks.size() > 2 ? "after hour 1" : "window"),
            per_hour,
            fmt("start-up: %ld / %ld / %ld B", first.log_bytes[0], first.log_bytes[1],
                first.log_bytes[2]),
            "bounded per hour", "-");
  return 0;
}
