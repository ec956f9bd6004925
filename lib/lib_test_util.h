// Helpers for tests only (not part of gk_lib's product code; the other
// folders' tests use them too): a scoped temporary directory, small file
// fixtures, a capture of standard error, and re-running the test executable
// as a fresh child process, which is how a test gets a clock whose scale is
// read anew.
#ifndef LIB_LIB_TEST_UTIL_H_
#define LIB_LIB_TEST_UTIL_H_

#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "lib/spawn_process.h"

namespace lib_test {

// $TMPDIR, or /tmp when it is not set.
inline std::string temp_parent() {
  const char* base = getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

// A fresh directory, removed with everything in it (links not followed)
// when the object goes.
class TempDir {
 public:
  // path() is empty when the directory could not be made under `parent`.
  explicit TempDir(const std::string& parent = temp_parent()) {
    std::string templ = parent + "/gk_test.XXXXXX";
    const char* made = mkdtemp(&templ[0]);
    path_ = made ? made : "";
  }
  ~TempDir() {
    if (path_.empty()) return;
    // Undo read-only modes a test may have set, then remove the tree
    // without following links.
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int type, struct FTW*) {
          if (type == FTW_D || type == FTW_DP) chmod(p, 0700);
          return 0;
        },
        16, FTW_PHYS);
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A temporary slot directory, optionally entered: with enter true the test
// runs inside it (chdir) and goes back before the tree is removed. The one
// "run inside a temporary slot" helper of every folder's tests.
class ScopedSlot {
 public:
  explicit ScopedSlot(bool enter = true) {
    if (!enter || dir_.path().empty()) return;
    if (!getcwd(old_, sizeof(old_))) old_[0] = 0;
    if (chdir(dir_.path().c_str()) == 0) entered_ = true;
  }
  ~ScopedSlot() {
    if (entered_ && old_[0] && chdir(old_) != 0) perror("ScopedSlot: chdir back");
  }
  ScopedSlot(const ScopedSlot&) = delete;
  ScopedSlot& operator=(const ScopedSlot&) = delete;

  // True when the directory exists (and, if asked, was entered).
  bool ok() const { return !dir_.path().empty() && (entered_ || !old_[0]); }
  const std::string& dir() const { return dir_.path(); }
  std::string path(const std::string& name) const { return dir_ / name; }

  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const { return access(path(name).c_str(), F_OK) == 0; }

 private:
  TempDir dir_;
  bool entered_ = false;
  char old_[4096] = {0};
};

// Redirects file descriptor 2 into a temporary file until text() is called.
class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    saved_ = dup(2);
    file_ = tmpfile();
    if (file_) dup2(fileno(file_), 2);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written since construction; ends the capture.
  std::string text() {
    restore();
    return text_;
  }

  // The lines of text() that contain `marker`, each from just after it.
  std::vector<std::string> after(const std::string& marker) {
    std::vector<std::string> out;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line)) {
      size_t at = line.find(marker);
      if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
    }
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    if (!file_) return;
    rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), file_)) > 0) text_.append(buf, n);
    fclose(file_);
    file_ = nullptr;
  }

  int saved_ = -1;
  FILE* file_ = nullptr;
  std::string text_;
};

inline bool write_file(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

// How often `part` occurs in `text` (overlaps counted).
inline int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// The whole file, or "" when it cannot be read.
// Descriptors this process has open now.
inline int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (struct dirent* e = d ? readdir(d) : nullptr) n += e->d_name[0] != '.';
  if (d) closedir(d);
  return n - 1;  // the listing's own
}

inline std::string read_file(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

inline void ScopedSlot::write(const std::string& name, const std::string& content) const {
  write_file(path(name), content);
}
inline std::string ScopedSlot::read(const std::string& name) const { return read_file(path(name)); }

// Runs argv[0] (a path) with the rest as arguments and waits for it; `out`
// receives both its streams. Returns its exit status (-1 when it did not
// run or did not exit normally).
inline int run_program(const std::vector<std::string>& argv, std::string& out) {
  SPAWN_OPTIONS options;
  options.capture_output = true;
  SPAWNED_CHILD child;
  int error_number = 0;
  out.clear();
  if (spawn_process(argv, options, child, error_number) != 0) return -1;
  char buf[4096];
  ssize_t n;
  while ((n = read(child.output_fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(child.output_fd);
  int status = wait_child(child.pid);
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs this test executable again with GK_LIB_CHILD_CASE=name,
// GK_LIB_CHILD_ARG=arg and GUESTKEEPER_TIME_SCALE=scale; returns its exit
// status, or -1 when it did not exit normally. The child side is
// child_case_requested() in a static initialiser of the test file.
inline int run_self(const char* name, const char* scale, const std::string& arg) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setenv("GK_LIB_CHILD_CASE", name, 1);
    setenv("GK_LIB_CHILD_ARG", arg.c_str(), 1);
    setenv("GUESTKEEPER_TIME_SCALE", scale, 1);
    execl("/proc/self/exe", "gk_lib_child", static_cast<char*>(nullptr));
    _exit(126);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True in the re-run child for the case `name`.
inline bool child_case_requested(const char* name) {
  const char* c = getenv("GK_LIB_CHILD_CASE");
  return c && std::string(c) == name;
}

inline std::string child_arg() {
  const char* a = getenv("GK_LIB_CHILD_ARG");
  return a ? a : "";
}

// While it lives, this process is held to file modes as any other account
// is: root's power to read, write and search past them (CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH, CAP_FOWNER) is out of its effective set, so a test
// run as root can still meet a file it may not open. Programs it starts
// get their full powers back. ok() is false when the change was refused.
class FileModesBind {
 public:
  FileModesBind() {
    if (geteuid() != 0) {
      ok_ = true;
      return;
    }
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      reduced[cap / 32].effective &= ~(1u << (cap % 32));
    ok_ = syscall(SYS_capset, &header_, reduced) == 0;
    restore_ = ok_;
  }
  ~FileModesBind() {
    if (restore_) syscall(SYS_capset, &header_, saved_);
  }
  FileModesBind(const FileModesBind&) = delete;
  FileModesBind& operator=(const FileModesBind&) = delete;
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool ok_ = false;
  bool restore_ = false;
};

}  // namespace lib_test

#endif  // LIB_LIB_TEST_UTIL_H_
