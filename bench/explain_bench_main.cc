// bench-explain: `guestkeeper --explain` over a project's day of returned
// logs. Writes LOGS job logs of about KB kilobytes each (the fixture logs of
// real runs, each stretched with the lines a long run repeats: guest log
// lines, status reports, checkpoints) in a tree of slot directories, then
// times `guestkeeper --explain --json TREE` against reading the same bytes
// once with nothing else done, and compares its peak memory with a run over
// a hundredth of the logs (bounded memory: the same peak).
//   bench-explain [--logs N] [--kb K]
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace {

const char* const kFixtures[] = {"guest-completed", "three-starts",        "hwaccel-disabled",
                                 "client-quit",     "checkpoint-failed",   "premature-shutdown",
                                 "hypervisor-lost", "guest-temporary-exit"};

// The banner and what follows up to the first pass, the repeated middle,
// and the rest of a log, split at the first "Preference change detected".
struct LOG_PARTS {
  std::string head, tail;
};

LOG_PARTS split(const std::string& log) {
  LOG_PARTS p;
  const size_t at = log.find("Preference change detected\n");
  const size_t cut = at == std::string::npos ? log.size() / 2 : log.find('\n', at) + 1;
  p.head = log.substr(0, cut);
  p.tail = log.substr(cut);
  return p;
}

// Lines a long run writes again and again, with this log's process id.
std::string filler(const std::string& head) {
  std::string pid = "(1)";
  const size_t open = head.find(" (");
  if (open != std::string::npos) pid = head.substr(open + 1, head.find(')', open) - open);
  std::string out;
  out += "2026-12-25 10:00:00 " + pid + ": Guest Log: step 1234 of 99999: energy -1.234e5\n";
  out += "2026-12-25 10:00:01 " + pid + ": Status Report: Elapsed Time: '6000.000000'\n";
  out += "2026-12-25 10:00:01 " + pid + ": Status Report: CPU Time: '5987.123456'\n";
  out += "2026-12-25 10:00:02 " + pid + ": Creating new snapshot for VM.\n";
  out += "2026-12-25 10:00:03 " + pid + ": Checkpoint completed.\n";
  out += "10:00:03 " + pid + ": Heartbeat received\n";
  return out;
}

double seconds_of(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

struct RUN {
  double wall = 0, cpu = 0;
  long max_rss_kb = 0;
  int status = -1;
};

RUN run_explain(const std::string& tree) {
  RUN r;
  const double start = bench::mono_now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    const std::string program = bench::bin_dir() + "/guestkeeper";
    execl(program.c_str(), program.c_str(), "--explain", "--json", tree.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage ru;
  if (pid > 0 && wait4(pid, &status, 0, &ru) == pid) {
    r.wall = bench::mono_now() - start;
    r.cpu = seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime);
    r.max_rss_kb = ru.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return r;
}

// Reads every file once in the same piece size, doing nothing with it.
double read_all(const std::vector<std::string>& files) {
  const double start = bench::mono_now();
  std::vector<char> buf(256 * 1024);
  for (const std::string& f : files) {
    const int fd = open(f.c_str(), O_RDONLY);
    if (fd < 0) continue;
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
  }
  return bench::mono_now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  long logs = 10000;
  long kb = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--logs")) logs = atol(argv[i + 1]);
    if (!strcmp(argv[i], "--kb")) kb = atol(argv[i + 1]);
  }
  std::vector<LOG_PARTS> parts;
  for (const char* name : kFixtures) {
    const std::string log =
        bench::read_file(bench::source_dir() + "/explain/testdata/logs/" + name + "/stderr.txt");
    if (log.empty()) {
      fprintf(stderr, "bench-explain: missing fixture %s\n", name);
      return 1;
    }
    parts.push_back(split(log));
  }
  const std::string root = bench::make_temp_dir("gk-bench-explain");
  const std::string tree = root + "/results";
  const std::string small = root + "/small";
  mkdir(tree.c_str(), 0755);
  mkdir(small.c_str(), 0755);
  std::vector<std::string> files;
  long long bytes = 0;
  for (long i = 0; i < logs; i++) {
    const LOG_PARTS& p = parts[i % parts.size()];
    std::string log = p.head;
    const std::string fill = filler(p.head);
    while (log.size() + p.tail.size() < static_cast<size_t>(kb) * 1024) log += fill;
    log += p.tail;
    const std::string base = (i < logs / 100 ? small : tree) + "/job_" + std::to_string(i);
    mkdir(base.c_str(), 0755);
    const std::string file = base + "/stderr.txt";
    if (!bench::write_file(file, log)) {
      fprintf(stderr, "bench-explain: cannot write %s\n", file.c_str());
      bench::remove_tree(root);
      return 1;
    }
    files.push_back(file);
    bytes += static_cast<long long>(log.size());
  }
  // The small set is part of the big one's count too: move it under it
  // afterwards, so the first run sees a hundredth and the second all.
  const RUN few = run_explain(small);
  rename(small.c_str(), (tree + "/small").c_str());
  for (std::string& f : files) {
    if (f.compare(0, small.size(), small) == 0) f = tree + "/small" + f.substr(small.size());
  }
  read_all(files);  // the same page cache for both
  const double plain = read_all(files);
  const RUN all = run_explain(tree);
  bench::remove_tree(root);

  const double mb = bytes / 1e6;
  bench::print_row(
      bench::fmt("--explain --json over %ld logs of %ld KB (%.0f MB, page cache warm)", logs, kb,
                 mb),
      bench::fmt("%.2f s wall, %.2f s CPU (%.0f MB/s)", all.wall, all.cpu, mb / all.wall),
      bench::fmt("reading the same files alone %.2f s (%.1fx)", plain, all.wall / plain),
      "10,000 logs of 100 KB in seconds", all.status == 0 && all.wall < 10 ? "ok" : "MISS");
  bench::print_row("--explain peak memory (max RSS), all logs / a hundredth of them",
                   bench::fmt("%ld kB / %ld kB", all.max_rss_kb, few.max_rss_kb),
                   bench::fmt("%ld logs / %ld logs", logs, logs / 100), "bounded: no growth",
                   all.max_rss_kb <= few.max_rss_kb + 1024 ? "ok" : "MISS");
  return all.status == 0 && few.status == 0 ? 0 : 1;
}
