#include "driver/guest_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include "driver/guest_exchange.h"
#include "lib/error_codes.h"
#include "lib/log_text.h"
#include "lib/replace_file.h"
#include "lib/wrapper_log.h"

namespace {

const char kSharedDir[] = "shared";

// Which entry a name stood for when it was refused: kind, device, inode
// and change time of the leaf as last seen (all 0 when the refusal came
// before the leaf). Kind and change time tell a new entry from an old one
// whose inode it took over.
struct ENTRY_ID {
  mode_t kind = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  long long ctime_ns = 0;
  bool operator==(const ENTRY_ID& o) const {
    return kind == o.kind && dev == o.dev && ino == o.ino && ctime_ns == o.ctime_ns;
  }
};

ENTRY_ID id_of(const struct stat& st) {
  return {static_cast<mode_t>(st.st_mode & S_IFMT), st.st_dev, st.st_ino,
          static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
}

// Names refused and logged, with the entry refused. A refusal is logged
// once per entry: a regular file that cannot be opened is seen plain at
// every look before its open fails again, and must not log every pass.
std::map<std::string, ENTRY_ID>& refused_names() {
  static std::map<std::string, ENTRY_ID> names;
  return names;
}

std::string shown(const std::string& name) {
  return log_safe(std::string(kSharedDir) + "/" + name);
}

void refuse(const std::string& name, const ENTRY_ID& id, const std::string& reason) {
  auto it = refused_names().find(name);
  if (it != refused_names().end() && it->second == id) return;
  refused_names()[name] = id;
  wrapper_log("ERROR: Refusing guest file '%s': %s", shown(name).c_str(), reason.c_str());
}

// The name now stands for a plain entry: a refusal of another entry under
// it is said again, one of this very entry is not.
void accept(const std::string& name, const ENTRY_ID& id) {
  auto it = refused_names().find(name);
  if (it != refused_names().end() && !(it->second == id)) refused_names().erase(it);
}

void forget_refusal(const std::string& name) { refused_names().erase(name); }

int open_directory_at(int dir_fd, const char* name) {
  int fd;
  do {
    fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// shared/ as opened for the running GUEST_FILES_PASS: not yet looked at,
// open (fd), or failed to open (the errno of that attempt).
struct PASS_SHARED_DIR {
  bool active = false;
  bool opened = false;
  int fd = -1;
  int open_errno = 0;
};

PASS_SHARED_DIR& pass_shared_dir() {
  static PASS_SHARED_DIR dir;
  return dir;
}

// A descriptor of shared/ for one access: the pass's (borrowed: `owned`
// false) or a fresh one. -1 with errno as the open left it.
int shared_dir_fd(bool& owned) {
  PASS_SHARED_DIR& pass = pass_shared_dir();
  owned = !pass.active;
  if (owned) return open_directory_at(AT_FDCWD, kSharedDir);
  if (!pass.opened) {
    pass.fd = open_directory_at(AT_FDCWD, kSharedDir);
    pass.open_errno = errno;
    pass.opened = true;
  }
  if (pass.fd < 0) errno = pass.open_errno;
  return pass.fd;
}

}  // namespace

GUEST_FILES_PASS::GUEST_FILES_PASS() : outermost_(!pass_shared_dir().active) {
  if (outermost_) pass_shared_dir() = PASS_SHARED_DIR{true, false, -1, 0};
}

GUEST_FILES_PASS::~GUEST_FILES_PASS() {
  if (!outermost_) return;
  PASS_SHARED_DIR& pass = pass_shared_dir();
  if (pass.fd >= 0) close(pass.fd);
  pass = PASS_SHARED_DIR();
}

namespace {

// The directory that holds the last component of a name, opened from
// shared/ one component at a time, and that last component.
class GUEST_PATH {
 public:
  explicit GUEST_PATH(const std::string& name) : name_(name) {}
  ~GUEST_PATH() {
    if (dir_fd_ >= 0 && owned_) close(dir_fd_);
  }
  GUEST_PATH(const GUEST_PATH&) = delete;
  GUEST_PATH& operator=(const GUEST_PATH&) = delete;

  // Walks to the leaf's directory and looks at the leaf (lstat form).
  GUEST_FILE_KIND resolve() {
    GUEST_FILE_KIND kind;
    if (!walk(kind)) return kind;
    struct stat st;
    if (fstatat(dir_fd_, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return missing();
      refuse(sys_error_text("fstatat", std::string(kSharedDir) + "/" + name_));
      return GUEST_FILE_REFUSED;
    }
    return kind_of(st);
  }

  // Opens the directory that holds the leaf (dir_fd); false with `kind`
  // when the way there is missing or refused.
  bool walk(GUEST_FILE_KIND& kind) {
    if (!is_safe_relative_name(name_)) {
      refuse("its name leaves the shared directory");
      kind = GUEST_FILE_REFUSED;
      return false;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name_.size()) {
      size_t end = name_.find('/', start);
      if (end == std::string::npos) end = name_.size();
      std::string part = name_.substr(start, end - start);
      if (!part.empty() && part != ".") parts.push_back(part);
      start = end + 1;
    }
    if (parts.empty()) {  // is_safe_relative_name leaves none of these
      refuse("its name leaves the shared directory");
      kind = GUEST_FILE_REFUSED;
      return false;
    }
    leaf_ = parts.back();
    parts.pop_back();

    dir_fd_ = shared_dir_fd(owned_);
    if (dir_fd_ < 0) {
      kind = walk_failed(kSharedDir);
      return false;
    }
    for (const std::string& part : parts) {
      int next = open_directory_at(dir_fd_, part.c_str());
      if (next < 0) {
        kind = walk_failed(part);
        return false;
      }
      if (owned_) close(dir_fd_);
      dir_fd_ = next;
      owned_ = true;
    }
    return true;
  }

  // A fresh look through an open descriptor (the entry may have been
  // swapped since resolve).
  GUEST_FILE_KIND kind_of(const struct stat& st) {
    id_ = id_of(st);
    if (S_ISLNK(st.st_mode)) {
      refuse("it is a symbolic link; not following it");
      return GUEST_FILE_REFUSED;
    }
    if (!S_ISREG(st.st_mode)) {
      refuse("it is not a regular file");
      return GUEST_FILE_REFUSED;
    }
    accept(name_, id_);
    return GUEST_FILE_REGULAR;
  }

  // Refuses the entry last looked at (logged once per entry).
  void refuse(const std::string& reason) { ::refuse(name_, id_, reason); }

  int dir_fd() const { return dir_fd_; }
  const std::string& leaf() const { return leaf_; }
  std::string path() const { return std::string(kSharedDir) + "/" + name_; }

 private:
  GUEST_FILE_KIND missing() {
    forget_refusal(name_);
    return GUEST_FILE_MISSING;
  }

  GUEST_FILE_KIND walk_failed(const std::string& part) {
    if (errno == ENOENT) return missing();
    if (errno == ELOOP || errno == ENOTDIR) {
      refuse("'" + log_safe(part) + "' on its way is a symbolic link or not a directory");
    } else {
      refuse(sys_error_text("openat", path()));
    }
    return GUEST_FILE_REFUSED;
  }

  std::string name_;
  std::string leaf_;
  int dir_fd_ = -1;
  bool owned_ = true;  // false: the pass's descriptor of shared/
  ENTRY_ID id_;
};

GUEST_FILE_STAMP stamp_of(const struct stat& st) {
  GUEST_FILE_STAMP s;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.modified_sec = st.st_mtim.tv_sec;
  s.modified_nsec = st.st_mtim.tv_nsec;
  return s;
}

}  // namespace

GUEST_FILE_KIND guest_file_kind(const std::string& name) {
  GUEST_PATH path(name);
  return path.resolve();
}

namespace {

// Opens the checked regular file shared/<name> without following a link;
// what fd reads is what st describes. 0, E_NOT_FOUND, or E_OPEN (refused,
// or the open failed: logged).
int open_guest_file(GUEST_PATH& path, int& fd, struct stat& st) {
  GUEST_FILE_KIND kind = path.resolve();
  if (kind == GUEST_FILE_MISSING) return E_NOT_FOUND;
  if (kind == GUEST_FILE_REFUSED) return E_OPEN;

  // O_NONBLOCK: should the entry have become a FIFO since resolve, the open
  // must not wait for a writer; the fstat below then refuses it.
  do {
    fd = openat(path.dir_fd(), path.leaf().c_str(),
                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return E_NOT_FOUND;
    if (errno == ELOOP) {
      struct stat link_stat = {};
      link_stat.st_mode = S_IFLNK;
      path.kind_of(link_stat);
    } else {
      path.refuse(sys_error_text("openat", path.path()));
    }
    return E_OPEN;
  }
  if (fstat(fd, &st) != 0 || path.kind_of(st) != GUEST_FILE_REGULAR) {
    close(fd);
    fd = -1;
    return E_OPEN;
  }
  return 0;
}

}  // namespace

int read_guest_file(const std::string& name, std::string& out, size_t tail_bytes,
                    GUEST_FILE_STAMP* stamp) {
  out.clear();
  GUEST_PATH path(name);
  int fd = -1;
  struct stat st;
  if (int rc = open_guest_file(path, fd, st)) return rc;

  off_t offset = 0;
  if (tail_bytes && st.st_size > static_cast<off_t>(tail_bytes)) {
    offset = st.st_size - static_cast<off_t>(tail_bytes);
  }
  // One byte past the limit tells a larger file from one of exactly it.
  // The buffer starts at the size fstat saw (the progress file is read
  // every pass: a whole limit's worth zeroed each time cost more than the
  // rest of the pass) and grows only while a growing file fills it.
  const size_t read_bound = GUEST_FILE_READ_LIMIT + 1;
  const size_t expected = static_cast<size_t>(st.st_size - offset);
  std::string data(std::min(read_bound, expected + 1), '\0');
  size_t got = 0;
  int rc = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() == read_bound) break;
      data.resize(std::min(read_bound, data.size() * 2));
    }
    ssize_t n = pread(fd, &data[got], data.size() - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      wrapper_log("ERROR: Cannot read guest file: %s",
                  sys_error_text("pread", path.path()).c_str());
      rc = E_FREAD;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (stamp && rc == 0) {
    *stamp = stamp_of(st);
    struct stat after;
    // A file past the limit is read only in part, which counts as all.
    const bool all_read = got > GUEST_FILE_READ_LIMIT ||
                          static_cast<long long>(offset + static_cast<off_t>(got)) == stamp->size;
    stamp->settled = fstat(fd, &after) == 0 && stamp_of(after).same_file_as(*stamp) && all_read;
  }
  close(fd);
  if (rc) return rc;
  if (got > GUEST_FILE_READ_LIMIT) {
    wrapper_log("WARNING: Guest file '%s' is larger than %zu bytes; using its first %zu bytes.",
                shown(name).c_str(), GUEST_FILE_READ_LIMIT, GUEST_FILE_READ_LIMIT);
    got = GUEST_FILE_READ_LIMIT;
  }
  data.resize(got);
  out.swap(data);
  return 0;
}

int delete_guest_file(const std::string& name) {
  GUEST_PATH path(name);
  GUEST_FILE_KIND kind = path.resolve();
  if (kind == GUEST_FILE_MISSING) return 0;
  if (kind == GUEST_FILE_REFUSED) return E_OPEN;
  // unlinkat removes the entry itself: even if the guest swapped in a link
  // since the look above, only that link inside shared/ would go.
  if (unlinkat(path.dir_fd(), path.leaf().c_str(), 0) != 0 && errno != ENOENT) {
    wrapper_log("ERROR: Cannot delete guest file: %s",
                sys_error_text("unlinkat", path.path()).c_str());
    return E_UNLINK;
  }
  return 0;
}

int copy_into_guest_file(const std::string& source, const std::string& name) {
  GUEST_PATH path(name);
  GUEST_FILE_KIND kind;
  if (!path.walk(kind)) return kind == GUEST_FILE_MISSING ? E_NOT_FOUND : E_OPEN;
  int in;
  do {
    in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  } while (in < 0 && errno == EINTR);
  if (in < 0) {
    wrapper_log("ERROR: %s", sys_error_text("open", source).c_str());
    return E_FOPEN;
  }
  // O_EXCL: any entry already under the name, a planted link too, is left
  // alone; nothing is written through it.
  int out;
  do {
    out = openat(path.dir_fd(), path.leaf().c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
  } while (out < 0 && errno == EINTR);
  if (out < 0) {
    const int err = errno;
    close(in);
    if (err == EEXIST) return GUEST_FILE_PRESENT;
    errno = err;
    wrapper_log("ERROR: %s", sys_error_text("openat", path.path()).c_str());
    return E_FOPEN;
  }
  int rc = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      wrapper_log("ERROR: %s", sys_error_text("read", source).c_str());
      rc = E_FREAD;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        wrapper_log("ERROR: %s", sys_error_text("write", path.path()).c_str());
        rc = E_FWRITE;
        break;
      }
      done += w;
    }
    if (rc) break;
  }
  close(in);
  if (close(out) != 0 && rc == 0) {
    wrapper_log("ERROR: %s", sys_error_text("close", path.path()).c_str());
    rc = E_FWRITE;
  }
  // A part copy would pass for the file at the next start (an existing
  // destination is never copied again): take it away.
  if (rc) unlinkat(path.dir_fd(), path.leaf().c_str(), 0);
  return rc;
}

int copy_guest_file_out(const std::string& name, const std::string& dest, size_t max_bytes) {
  GUEST_PATH path(name);
  int fd = -1;
  struct stat st;
  if (int rc = open_guest_file(path, fd, st)) return rc;
  int rc = static_cast<size_t>(st.st_size) > max_bytes ? E_BUFFER_OVERFLOW
                                                       : replace_file_from(dest, fd, max_bytes);
  close(fd);
  if (rc && rc != E_BUFFER_OVERFLOW) {
    wrapper_log("ERROR: Cannot copy guest file '%s' to %s: %s", shown(name).c_str(),
                log_safe(dest).c_str(), error_text(rc));
  }
  return rc;
}

void forget_guest_file_refusals() { refused_names().clear(); }
