// Test support for vm/: captured samples, scoped environment changes, a
// scripted VBoxManage and the hypervisor stand-in on PATH. Header-only,
// for the *_test.cc files of vm/.
//
// The scripted tool is the test program itself, started through a link
// named VBoxManage (command_runner_test.cc holds its body): it records each
// call's arguments and prints the answer the test wrote for that call.
#ifndef VM_VM_TEST_UTIL_H_
#define VM_VM_TEST_UTIL_H_

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/lib_test_util.h"

namespace vm_test {

// A captured (or derived) sample of vm/testdata.
inline std::string sample(const std::string& name) {
  return lib_test::read_file(std::string(GK_VM_TESTDATA) + "/" + name);
}

// Sets (or, with a null value, unsets) one environment variable until the
// object goes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

inline std::string path_with_first(const std::string& dir) {
  const char* old = getenv("PATH");
  return dir + ":" + (old ? old : "/usr/bin:/bin");
}

// Environment of the scripted tool.
constexpr const char* kFakeToolDir = "GK_VM_FAKE_TOOL_DIR";

// A scripted VBoxManage in its own directory, first on PATH while the
// object lives. Answer texts: printed to standard output; the part after a
// line "--stderr--" goes to standard error. The tool exits with status 0,
// or N when the answer starts with a line "@exit N". Two answers act instead:
// "@fds" lists the tool's open descriptors above 2 ("fd N" lines) and
// "@hang" never ends and never closes its output.
class FakeTool {
 public:
  FakeTool()
      : bin_(dir_ / "bin"),
        made_(mkdir(bin_.c_str(), 0700) == 0 && link_self()),
        path_("PATH", path_with_first(bin_)),
        dir_env_(kFakeToolDir, dir_.path()) {}

  bool ok() const { return made_; }

  // The answer of call `n` (1-based); n 0 is the answer of every call that
  // has none of its own (empty output when not set).
  void answer(int n, const std::string& text) const {
    lib_test::write_file(dir_ / answer_name(n), text);
  }

  // The arguments of every call so far ("-q" included), in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (int n = 1;; ++n) {
      std::string path = dir_ / ("call." + std::to_string(n));
      if (access(path.c_str(), F_OK) != 0) break;
      std::string raw = lib_test::read_file(path);
      std::vector<std::string> args;
      size_t start = 0;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\0') continue;
        args.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
      if (!args.empty()) args.erase(args.begin());  // the program name
      out.push_back(args);
    }
    return out;
  }

  static std::string answer_name(int n) { return n ? "answer." + std::to_string(n) : "answer"; }

 private:
  bool link_self() const {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return false;
    self[n] = 0;
    return symlink(self, (bin_ + "/VBoxManage").c_str()) == 0;
  }

  lib_test::TempDir dir_;
  std::string bin_;
  bool made_;
  ScopedEnv path_, dir_env_;
};

// The hypervisor stand-in first on PATH, with its home in a temporary
// directory (VBOX_USER_HOME) while the object lives.
class StandIn {
 public:
  StandIn()
      : home_(dir_ / "home"),
        made_(mkdir(home_.c_str(), 0700) == 0),
        path_("PATH", path_with_first(GK_EMULATOR_BIN)),
        home_env_("VBOX_USER_HOME", home_),
        rules_env_("GK_HV_EMU_RULES", nullptr) {}

  bool ok() const { return made_; }
  const std::string& home() const { return home_; }
  const std::string& dir() const { return dir_.path(); }

  // Replaces the stand-in's fault rules and settings (emu-faults.txt).
  void rules(const std::string& text) const {
    lib_test::write_file(home_ + "/emu-faults.txt", text);
    unlink((home_ + "/emu-faults.count").c_str());
  }

 private:
  lib_test::TempDir dir_;
  std::string home_;
  bool made_;
  ScopedEnv path_, home_env_, rules_env_;
};

}  // namespace vm_test

#endif  // VM_VM_TEST_UTIL_H_
