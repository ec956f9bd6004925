// Test helpers for the hypervisor stand-in: a temporary home and slot, a
// runner for the VBoxManage executable that keeps stdout, stderr and the
// exit status apart, and the teardown that stops every VM process a test
// started. Header-only: used by the *_test.cc files only (link gk_hv_emu).
#ifndef EMULATOR_HYPERVISOR_EMU_TEST_SUPPORT_H_
#define EMULATOR_HYPERVISOR_EMU_TEST_SUPPORT_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "emulator/hypervisor/emu_util.h"
#include "emulator/hypervisor/registry.h"
#include "emulator/hypervisor/vm_process.h"
#include "lib/lib_test_util.h"

namespace emu_test {

// Stops every VM process started from hypervisor home `home`, whatever its
// state (running, stuck, guru meditation, unregistered, its home already
// deleted), and waits until each is gone. Every fixture that starts a VM
// calls it when its test ends; returns the process ids it stopped.
inline std::vector<int> teardown_home(const std::string& home) { return emu::stop_home_vms(home); }

// True when `text` has the form "HH:MM:SS.ffffff" (two, two, two, six digits).
inline bool is_log_stamp(const std::string& text) {
  if (text.size() != 15) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool sep = i == 2 || i == 5 || i == 8;
    if (sep ? text[i] != (i == 8 ? '.' : ':') : !isdigit(static_cast<unsigned char>(text[i])))
      return false;
  }
  return true;
}

// The text between `before` and the next `after` in `text`, "" when absent.
inline std::string between(const std::string& text, const std::string& before,
                           const std::string& after) {
  size_t p = text.find(before);
  if (p == std::string::npos) return "";
  p += before.size();
  size_t e = text.find(after, p);
  return e == std::string::npos ? "" : text.substr(p, e - p);
}

struct Result {
  std::string out, err;
  int status = -1;
  std::string all() const { return out + err; }
};

class EmuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir = tmp_.path();
    home = dir + "/home";
    ASSERT_TRUE(emu::make_dirs(dir + "/shared"));
  }

  // No VM process may outlive its test.
  void TearDown() override { teardown_home(home); }

  // Runs VBoxManage with `args` (after "-q"), in the slot directory.
  Result vbm(const std::vector<std::string>& args) { return run_vbm(args, false); }

  // The same with standard output and standard error joined in one pipe, as
  // a caller that reads both together sees them (the text is in `out`).
  Result vbm_joined(const std::vector<std::string>& args) { return run_vbm(args, true); }

  // Starts VBoxManage with `args` (after "-q") without waiting for it;
  // standard output and error go to `out_path`. Returns its process id.
  pid_t vbm_background(const std::vector<std::string>& args, const std::string& out_path) {
    std::vector<std::string> full = {"VBoxManage", "-q"};
    full.insert(full.end(), args.begin(), args.end());
    std::string exe = bin + "/VBoxManage";
    pid_t pid = fork();
    if (pid == 0) {
      int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1), dup2(o, 2);
      if (chdir(dir.c_str()) != 0) _exit(126);
      setenv("VBOX_USER_HOME", home.c_str(), 1);
      setenv("GUESTKEEPER_TIME_SCALE", scale.c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : full) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    return pid;
  }

  // The lines of the home's call log.
  std::vector<std::string> call_log() {
    std::vector<std::string> lines;
    for (const auto& l : emu::split(read(home + "/emu-calls.log"), '\n')) {
      if (!l.empty()) lines.push_back(l);
    }
    return lines;
  }

  std::string vm_state(const std::string& vm) {
    std::string out = vbm({"showvminfo", vm, "--machinereadable"}).out;
    size_t p = out.find("VMState=\"");
    if (p == std::string::npos) return "";
    p += 9;
    return out.substr(p, out.find('"', p) - p);
  }

  // Polls the VM state (real time, generous) until it is `want`.
  bool wait_state(const std::string& vm, const std::string& want, double seconds = 20) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (vm_state(vm) == want) return true;
      usleep(50000);
    }
    return false;
  }

  bool wait_file(const std::string& path, double seconds = 20) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (emu::file_exists(path)) return true;
      usleep(50000);
    }
    return false;
  }

  std::string read(const std::string& path) {
    std::string t;
    emu::read_file(path, t);
    return t;
  }

  // Builds a VM the way guestkeeper does: registered, a SATA disk holding
  // `program` at port 0, a floppy, the shared folder and a bandwidth group.
  void make_vm(const std::string& vm, const std::string& program) {
    std::string disk = dir + "/" + vm + ".vdi";
    ASSERT_TRUE(emu::write_file_atomic(disk, program));
    ASSERT_TRUE(emu::write_file_atomic(dir + "/" + vm + ".img", std::string(28672, '\0')));
    const std::vector<std::vector<std::string>> steps = {
        {"createvm", "--name", vm, "--basefolder", dir, "--ostype", "Linux26", "--register"},
        {"modifyvm", vm, "--memory", "256"},
        {"modifyvm", vm, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "on"},
        {"storagectl", vm, "--name", "Hard Disk Controller", "--add", "sata", "--controller",
         "IntelAHCI", "--hostiocache", "off", "--portcount", "3"},
        {"storagectl", vm, "--name", "Floppy Controller", "--add", "floppy"},
        {"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
         "0", "--type", "hdd", "--setuuid", "", "--medium", disk},
        {"storageattach", vm, "--storagectl", "Floppy Controller", "--port", "0", "--device", "0",
         "--medium", dir + "/" + vm + ".img"},
        {"bandwidthctl", vm, "add", vm + "_net", "--type", "network", "--limit", "1024G"},
        {"sharedfolder", "add", vm, "--name", "shared", "--hostpath", dir + "/shared"},
    };
    for (const auto& s : steps) {
      Result r = vbm(s);
      ASSERT_EQ(r.status, 0) << s[0] << ": " << r.all();
      ASSERT_EQ(r.all().find("error"), std::string::npos) << r.all();
    }
  }

  int vm_pid(const std::string& vm) {
    emu::Session s(home);
    emu::Machine* m = s.find(vm);
    return m ? m->pid : 0;
  }

  void write_rules(const std::string& text) {
    ASSERT_TRUE(emu::make_dirs(home));
    ASSERT_TRUE(emu::write_file_atomic(home + "/emu-faults.txt", text));
  }

  lib_test::TempDir tmp_;
  std::string dir, home;
  std::string scale = "1";
  // Where VBoxManage (and the VBoxHeadless it starts) is taken from.
  std::string bin = GK_EMULATOR_BIN;

 private:
  Result run_vbm(const std::vector<std::string>& args, bool joined) {
    // Unique names: tests may call from several processes at once.
    std::string tag = std::to_string(getpid()) + "_" + std::to_string(++calls_);
    std::string out_path = dir + "/.out" + tag, err_path = dir + "/.err" + tag;
    pid_t pid = fork();
    if (pid == 0) {
      int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = joined ? o : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1), dup2(e, 2);
      if (chdir(dir.c_str()) != 0) _exit(126);
      setenv("VBOX_USER_HOME", home.c_str(), 1);
      setenv("GUESTKEEPER_TIME_SCALE", scale.c_str(), 1);
      std::vector<std::string> full = {"VBoxManage", "-q"};
      full.insert(full.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : full) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::string exe = bin + "/VBoxManage";
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    Result r;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    emu::read_file(out_path, r.out);
    emu::read_file(err_path, r.err);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
  }

  int calls_ = 0;
};

}  // namespace emu_test

#endif  // EMULATOR_HYPERVISOR_EMU_TEST_SUPPORT_H_
