// Finding and stopping VM processes from outside the registry: a test that
// ends, or deletes its home, must not leave one behind, whatever state the
// registry (if any is left) records for it.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include "emulator/hypervisor/emu_util.h"
#include "emulator/hypervisor/vm_process.h"

namespace emu {

namespace {

struct Candidate {
  int pid;
  std::vector<std::string> argv;
  std::string exe;
};

std::vector<Candidate> vm_candidates() {
  std::vector<Candidate> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  std::vector<int> pids;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos)
      pids.push_back(atoi(n.c_str()));
  }
  closedir(d);
  for (int pid : pids) {
    if (pid == getpid()) continue;
    std::string proc = "/proc/" + std::to_string(pid), cmdline;
    if (!read_file(proc + "/cmdline", cmdline) || cmdline.empty()) continue;
    if (cmdline.back() == '\0') cmdline.pop_back();
    Candidate c{pid, split(cmdline, '\0'), ""};
    // The stand-in starts its VM processes under this one name, with the
    // machine and the home on the command line.
    if (c.argv.empty() || c.argv[0] != "VBoxHeadless") continue;
    bool has_startvm = false;
    for (const auto& a : c.argv) has_startvm = has_startvm || a == "--startvm";
    if (!has_startvm) continue;
    char buf[4096];
    ssize_t len = readlink((proc + "/exe").c_str(), buf, sizeof(buf) - 1);
    if (len > 0) {
      c.exe.assign(buf, static_cast<size_t>(len));
      const std::string deleted = " (deleted)";
      if (c.exe.size() > deleted.size() &&
          c.exe.compare(c.exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        c.exe.resize(c.exe.size() - deleted.size());
    }
    out.push_back(c);
  }
  return out;
}

std::string home_of(const Candidate& c) {
  for (size_t i = 0; i + 1 < c.argv.size(); ++i) {
    if (c.argv[i] == "--home") return absolute_path(c.argv[i + 1]);
  }
  return "";
}

void kill_and_wait(const std::vector<int>& pids) {
  for (int pid : pids) kill(pid, SIGKILL);
  // Real seconds: these are real processes, whatever the clock's scale.
  for (int pid : pids) {
    for (int i = 0; i < 2000 && process_alive(pid); ++i) usleep(5000);
  }
}

}  // namespace

std::vector<VmProcessInfo> vm_processes_of(const std::string& exe) {
  std::vector<VmProcessInfo> out;
  for (const auto& c : vm_candidates()) {
    if (c.exe == exe && process_alive(c.pid)) out.push_back({c.pid, home_of(c)});
  }
  return out;
}

std::vector<int> home_vm_processes(const std::string& home) {
  std::string want = absolute_path(home);
  std::vector<int> pids;
  for (const auto& c : vm_candidates()) {
    if (home_of(c) == want && process_alive(c.pid)) pids.push_back(c.pid);
  }
  return pids;
}

std::vector<int> stop_home_vms(const std::string& home) {
  std::vector<int> pids = home_vm_processes(home);
  kill_and_wait(pids);
  return pids;
}

}  // namespace emu
