// How fast guestkeeper obeys the client, at real speed (scale 1).
//   bench-reaction [--trials N] [--parallel P]
// Suspend: one job suspended and resumed N times by the client stand-in;
// each trial runs from the moment the client's <suspend/> lands in the
// control slot of the shared segment (seen by mapping the slot's
// tavix_mmap_file) to the stand-in's `controlvm NAME pause` call.
// Quit: N jobs (P at a time), each sent <quit/> once it runs; each trial
// runs from the message landing to the VM's process having ended.
//
// Times of calls come from the stand-in's per-call times when it writes
// them (emu-call-times.log beside the call log: the start of its main),
// else from watching the call log grow, every 0.5 ms.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/job_run.h"

using namespace bench;

namespace {

constexpr double kPollSeconds = 0.0005;

// The client's control slot (first byte: message waiting; then the text),
// mapped read-only from the slot's segment file.
class CONTROL_SLOT {
 public:
  ~CONTROL_SLOT() {
    if (base_) munmap(base_, 1024);
  }
  bool attach(const std::string& slot) {
    if (base_) return true;
    const int fd = open((slot + "/tavix_mmap_file").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    void* p = mmap(nullptr, 1024, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return false;
    base_ = static_cast<char*>(p);
    return true;
  }
  // The text of a message that arrived since the last call ("" if none).
  std::string arrived() {
    if (!base_) return "";
    const bool present =
        reinterpret_cast<std::atomic<char>*>(base_)->load(std::memory_order_acquire) != 0;
    std::string text;
    if (present && !was_present_) text.assign(base_ + 1, strnlen(base_ + 1, 1022));
    was_present_ = present;
    return text;
  }

 private:
  char* base_ = nullptr;
  bool was_present_ = false;
};

// Wall-clock start times of the calls holding all of `words`: from the
// stand-in's call times when it writes them, else the moment the call
// appeared in the call log.
class CALL_WATCH {
 public:
  explicit CALL_WATCH(const std::string& home)
      : calls_(home + "/emu-calls.log"), times_path_(call_times_path(home)), times_(times_path_) {}
  void update(const std::vector<std::string>& words, std::vector<double>& starts) {
    const double seen = real_now();
    for (const std::string& line : calls_.new_lines()) {
      if (matches(line, words)) seen_.push_back(seen);
    }
    for (const std::string& line : times_.new_lines()) {
      CALL_TIME t;
      if (parse_call_time(line, t) && matches(t.words, words)) stamped_.push_back(t.start);
    }
    stamps_ = stamps_ || file_size(times_path_) >= 0;
    starts = stamps_ ? stamped_ : seen_;
  }
  bool stamped() const { return stamps_; }

 private:
  static bool matches(const std::string& line, const std::vector<std::string>& words) {
    for (const std::string& w : words) {
      if (line.find("[" + w + "]") == std::string::npos) return false;
    }
    return true;
  }
  LOG_FOLLOWER calls_;
  std::string times_path_;
  LOG_FOLLOWER times_;
  std::vector<double> seen_, stamped_;
  bool stamps_ = false;
};

JOB_RUN_OPTIONS long_job(std::vector<std::string> actions) {
  JOB_RUN_OPTIONS options;
  options.compute = 100000;
  options.boot = 1;
  // No checkpoint in the way: a snapshot pauses the VM too.
  // The volunteer's CPU limit keeps the busy guests from taking a core each.
  options.client_args = {"--checkpoint-period", "100000", "--cpu-usage-limit", "10",
                         "--timeout",           "3600"};
  for (const std::string& a : actions) {
    options.client_args.push_back("--at");
    options.client_args.push_back(a);
  }
  return options;
}

void print_latency(const std::string& figure, std::vector<double> values, double goal_p99,
                   const std::string& how, int wanted) {
  const double median = percentile(values, 50), p99 = percentile(values, 99);
  print_row(fmt("%s (%zu trials measured, %d wanted; %s; %s)", figure.c_str(), values.size(),
                wanted, how.c_str(), load_text().c_str()),
            fmt("median %.3f s, p99 %.3f s", median, p99),
            fmt("min %.3f s, max %.3f s", percentile(values, 0), percentile(values, 100)),
            goal_p99 > 0 ? fmt("p99 <= %.1f s", goal_p99) : "-",
            goal_p99 > 0
                ? (p99 <= goal_p99 && static_cast<int>(values.size()) >= wanted ? "ok" : "MISS")
                : "-");
}

// A few trials more than asked for are run: one the benchmark does not see
// (starved while the message waits in the slot) is left out.
int with_spares(int trials) { return trials + std::max(3, trials / 10); }

std::vector<double> suspend_trials(int trials, bool& stamped) {
  // 2.3 s apart: the messages fall on ten different points of the job's
  // one-second pass.
  const double first = 12, period = 2.3;
  std::vector<std::string> actions;
  for (int i = 0; i < trials; ++i) {
    actions.push_back(fmt("%.1f:suspend", first + i * period));
    actions.push_back(fmt("%.1f:resume", first + i * period + 1.2));
  }
  const double end = first + trials * period + 1;
  actions.push_back(fmt("%.1f:quit", end));
  JOB_RUN run("gk-bench-suspend");
  if (!run.start(long_job(actions))) return {};
  CONTROL_SLOT control;
  CALL_WATCH calls(run.home());
  std::vector<double> sent, paused;
  while (mono_now() - run.started_mono() < end + 5) {
    sleep_real(kPollSeconds);
    if (run.job_pid() > 0) control.attach(run.slot());
    const std::string text = control.arrived();
    if (text.find("<suspend/>") != std::string::npos) sent.push_back(real_now());
    calls.update({"controlvm", "pause"}, paused);
  }
  run.wait();
  stamped = calls.stamped();
  std::sort(paused.begin(), paused.end());
  std::vector<double> latencies;
  size_t p = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    while (p < paused.size() && paused[p] < sent[i]) ++p;
    const double next = i + 1 < sent.size() ? sent[i + 1] : 1e300;
    if (p < paused.size() && paused[p] < next) latencies.push_back(paused[p] - sent[i]);
  }
  return latencies;
}

struct QUIT_TRIAL {
  std::unique_ptr<JOB_RUN> run;
  CONTROL_SLOT control;
  double sent = 0;
  pid_t vm = 0;
};

std::vector<double> quit_trials(int trials, int parallel) {
  std::vector<double> latencies;
  int started = 0;
  while (started < trials) {
    std::vector<std::unique_ptr<QUIT_TRIAL>> batch;
    for (int i = 0; i < parallel && started < trials; ++i, ++started) {
      auto t = std::make_unique<QUIT_TRIAL>();
      t->run = std::make_unique<JOB_RUN>("gk-bench-quit");
      // A tenth of a second more each time: the quit falls on different
      // points of the pass.
      if (!t->run->start(long_job({fmt("%.1f:quit", 8 + (started % 10) * 0.1)}))) continue;
      batch.push_back(std::move(t));
    }
    size_t done = 0;
    const double batch_start = mono_now();
    while (done < batch.size() && mono_now() - batch_start < 120) {
      sleep_real(kPollSeconds);
      for (auto& t : batch) {
        if (!t->run->running()) continue;
        if (t->run->job_pid() > 0) t->control.attach(t->run->slot());
        if (!t->vm) t->vm = vm_process(t->run->home());
        if (!t->sent && t->control.arrived().find("<quit/>") != std::string::npos) {
          t->sent = real_now();
        }
        if (t->sent && t->vm) {
          PROC_SAMPLE s;
          if (kill(t->vm, 0) != 0 || !sample_process(t->vm, s)) {
            latencies.push_back(real_now() - t->sent);
            t->run->wait();
            ++done;
            continue;
          }
        }
        int status = 0;
        if (t->run->ended(status)) {
          fprintf(stderr,
                  "bench-reaction: a quit trial ended unmeasured (%s%s, client status %d)\n",
                  t->sent ? "" : "no <quit/> seen", t->vm ? "" : " no VM process seen", status);
          ++done;
        }
      }
    }
  }
  return latencies;
}

}  // namespace

int main(int argc, char** argv) {
  int trials = 50, parallel = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--trials") trials = atoi(argv[i + 1]);
    if (arg == "--parallel") parallel = atoi(argv[i + 1]);
  }
  setenv("GUESTKEEPER_TIME_SCALE", "1", 1);
  bool stamped = false;
  std::vector<double> suspend = suspend_trials(with_spares(trials), stamped);
  print_latency("reaction: <suspend/> to controlvm pause", suspend, 1.2,
                stamped ? "stand-in call stamps" : "call log watched every 0.5 ms", trials);
  std::vector<double> quit = quit_trials(with_spares(trials), parallel);
  print_latency(fmt("reaction: <quit/> to VM process ended (%d jobs at a time)", parallel), quit, 0,
                "VM process watched every 0.5 ms", trials);
  return 0;
}
