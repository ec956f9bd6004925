// What guestkeeper itself spends from its exec to the VM's startvm, beside
// the time of the tool calls it waits for.
//   bench-startup [--trials N] [--program PATH] [--label TEXT]
// The client stand-in starts bench-exec-stamp in guestkeeper's place, which
// notes the moment and becomes guestkeeper (or PATH). The stand-in's call
// times (emu-call-times.log) give each call's run from the start of its
// main to its last output; the rest of each call (exec, loading, exit) is
// measured in the same run (ten direct calls after each trial, outside time
// against the recorded one) and taken off guestkeeper's share. Beside it,
// guestkeeper's CPU time up to startvm, read while that call waits.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/job_run.h"

using namespace bench;

namespace {

// Run time of all threads of a process in seconds (schedstat: nanoseconds,
// finer than the clock ticks of /proc/PID/stat); -1 when unreadable.
double run_time(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (!tasks) return -1;
  double total = 0;
  while (struct dirent* t = readdir(tasks)) {
    if (t->d_name[0] < '0' || t->d_name[0] > '9') continue;
    total += atof(read_file(dir + "/" + t->d_name + "/schedstat").c_str()) / 1e9;
  }
  closedir(tasks);
  return total;
}

// What stand-in calls take outside their own recorded run (exec, loading,
// exit), appended to `rest`.
void call_overhead(const std::string& dir, int rounds, std::vector<double>& rest) {
  const std::string home = dir + "/calibration-home";
  mkdir(home.c_str(), 0755);
  std::vector<double> outside;
  for (int i = 0; i < rounds; ++i) {
    const double start = real_now();
    run_program({emulator_dir() + "/VBoxManage", "-q", "list", "hostinfo"},
                {"VBOX_USER_HOME=" + home}, dir + "/calibration.log");
    outside.push_back(real_now() - start);
  }
  const std::vector<CALL_TIME> inside = read_call_times(home);
  if (inside.size() != outside.size()) return;
  for (size_t i = 0; i < inside.size(); ++i) {
    rest.push_back(outside[i] - (inside[i].end - inside[i].start));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int trials = 20;
  std::string program = bin_dir() + "/guestkeeper", label = "normal build";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--trials") trials = atoi(argv[i + 1]);
    if (arg == "--program") program = argv[i + 1];
    if (arg == "--label") label = argv[i + 1];
  }
  setenv("GUESTKEEPER_TIME_SCALE", "10", 1);
  std::vector<double> own, total, tools, calls, cpu;
  std::vector<double> rest;
  bool stamps_missing = false;
  for (int t = 0; t < trials; ++t) {
    JOB_RUN run("gk-bench-startup");
    JOB_RUN_OPTIONS options;
    options.program = bin_dir() + "/bench-exec-stamp";
    options.env = {"GK_BENCH_EXEC_TARGET=" + program,
                   "GK_BENCH_EXEC_STAMP=" + run.root() + "/exec.stamp"};
    options.client_args = {"--timeout", "600"};
    // startvm waits a while before it runs, so that guestkeeper's CPU time
    // up to that call can be read while it waits.
    options.env.push_back("GK_HV_EMU_RULES=always startvm => hang 5");
    options.comm = "guestkeeper";
    if (!run.start(options)) return 1;
    // Until startvm has ended (its line is written then).
    const CALL_TIME* startvm = nullptr;
    std::vector<CALL_TIME> times;
    const double give_up = mono_now() + 60;
    bool cpu_read = false;
    while (!startvm && mono_now() < give_up) {
      sleep_real(0.01);
      if (!cpu_read && read_file(run.calls_log()).find("[startvm]") != std::string::npos &&
          run.job_pid() > 0) {
        const double used = run_time(run.job_pid());
        if (used >= 0) cpu.push_back(used);
        cpu_read = true;
      }
      times = read_call_times(run.home());
      for (const CALL_TIME& c : times) {
        if (c.has("startvm")) startvm = &c;
      }
      // A stand-in that keeps no call times: nothing to measure with.
      if (file_size(call_times_path(run.home())) < 0 &&
          read_file(run.calls_log()).find("[startvm]") != std::string::npos) {
        stamps_missing = true;
        break;
      }
    }
    if (!startvm) break;
    const double exec = atof(read_file(run.root() + "/exec.stamp").c_str()) / 1e6;
    double in_tools = 0;
    int before = 0;
    for (const CALL_TIME& c : times) {
      if (c.end <= startvm->start) {
        in_tools += c.end - c.start;
        ++before;
      }
    }
    total.push_back(startvm->start - exec);
    tools.push_back(in_tools);
    calls.push_back(before);
    own.push_back(startvm->start - exec - in_tools);
    // The calls' outside part, measured between the trials, beside them.
    call_overhead(run.root(), 10, rest);
  }
  const double overhead = percentile(rest, 50);
  if (own.empty()) {
    print_row("start-up: exec to startvm, " + label, "not measured",
              stamps_missing ? "the stand-in writes no emu-call-times.log" : "no startvm seen",
              "<= 50 ms", "MISS");
    return 1;
  }
  const double own_median = percentile(own, 50), n = percentile(calls, 50);
  const double corrected = own_median - n * overhead;
  print_row(fmt("start-up: exec to startvm beside the tool calls, %s (%zu trials; %s)",
                label.c_str(), own.size(), load_text().c_str()),
            fmt("%.1f ms (median; p90 %.1f ms) less the calls' own exec and exit: %.1f ms",
                1e3 * own_median, 1e3 * percentile(own, 90), 1e3 * corrected),
            fmt("total %.1f ms, in %.0f tool calls %.1f ms, call exec+exit %.2f ms each",
                1e3 * percentile(total, 50), n, 1e3 * percentile(tools, 50), 1e3 * overhead),
            "<= 50 ms", corrected <= 0.050 ? "ok" : "MISS");
  print_row(
      fmt("start-up: guestkeeper's CPU time up to startvm, %s (%zu trials)", label.c_str(),
          cpu.size()),
      fmt("%.1f ms (median; max %.1f ms)", 1e3 * percentile(cpu, 50), 1e3 * percentile(cpu, 100)),
      "all threads (schedstat), read while startvm waits", "-", "-");
  return 0;
}
