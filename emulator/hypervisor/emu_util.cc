/*
 * Gathers the text, file, time, UUID and process helpers that the rest of the program builds on.
 * The functions hold no state between calls, and apart from the ones that return text they report
 * failure through false, -1 or a fallback value instead of throwing errors of their own. Text
 * saved on one line goes through escape and comes back through unescape, which shares its decoder
 * with the quoted words of split_words. File writers go through one loop that finishes short
 * writes, and the path functions work on the text of the path alone.
 */
#include "emulator/hypervisor/emu_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "lib/filesys.h"

namespace emu {

// Backslash is escaped as well, so a literal backslash followed by n is stored as two backslashes
// and n, and does not come back as a newline. Bytes outside the four cases pass through unchanged.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Every sequence that escape writes is also one that unescape_c reads, so a single decoder serves
// both and the round trip gives back the same text.
std::string unescape(const std::string& s) { return unescape_c(s); }

std::string unescape_c(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'x':
        // Here i stands on the x, so both digits must lie at i + 1 and i + 2. For \x41 the result
        // is the byte 0x41, and i += 2 skips the digits; with fewer than two hex digits only the x
        // is kept.
        if (i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            isxdigit(static_cast<unsigned char>(s[i + 2]))) {
          out += static_cast<char>(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
          i += 2;
        } else {
          out += 'x';
        }
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Empty fields are kept, so "a,,b" gives three parts, a trailing separator adds an empty last
// part, and an empty input gives one empty string. Callers that want no blanks must skip them.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::string word;
    // Tells a written "" from no word at all, so an empty quoted argument survives as an empty
    // word.
    bool quoted_any = false;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') {
      // Quotes may open in the middle of a word: a"b c"d becomes the single word ab cd.
      if (s[i] == '"') {
        quoted_any = true;
        std::string raw;
        ++i;
        while (i < s.size() && s[i] != '"') {
          // Copies the backslash together with the character after it, so \" does not close the
          // quoted part. The pair is decoded later by unescape_c.
          if (s[i] == '\\' && i + 1 < s.size()) raw += s[i++];
          raw += s[i++];
        }
        // Steps over the closing quote; when there is none, the quoted part simply ran to the end
        // of the text.
        if (i < s.size()) ++i;
        word += unescape_c(raw);
      } else {
        word += s[i++];
      }
    }
    if (!word.empty() || quoted_any) out.push_back(word);
  }
  return out;
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// When the file cannot be opened, `out` keeps its old content; a read error later leaves the part
// read so far. Callers that ignore the result therefore start with an empty string.
bool read_file(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

namespace {

// write may accept only part of the data, so the loop goes on from `done` until everything is
// written or a call fails.
bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool write_file_atomic(const std::string& path, const std::string& data, bool sync) {
  // The temporary name carries the pid: two processes may write the same
  // file (the VM process and a VBoxManage call) and must not share one.
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The data is synced before the rename, so that the new name does not point at content that has
  // not reached the disk.
  bool ok = write_all(fd, data) && (!sync || fsync(fd) == 0);
  // A late write error can show up only at close, so it too stops the rename and leaves the old
  // file in place.
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

bool append_file(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, data);
  if (close(fd) != 0) ok = false;
  return ok;
}

bool file_exists(const std::string& path) { return path_exists(path.c_str()); }

bool is_dir(const std::string& path) { return is_directory_following_links(path.c_str()); }

long long file_size(const std::string& path) {
  double size = 0;
  if (file_bytes(path.c_str(), size) != 0) return -1;
  return static_cast<long long>(size);
}

bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  if (is_dir(path)) return true;
  std::string parent = dir_name(path);
  // The result of the recursive call is not needed: if the parent is still absent, the mkdir below
  // fails. The second is_dir accepts a directory that another process created in between.
  if (parent != path && !is_dir(parent)) make_dirs(parent);
  return mkdir(path.c_str(), 0755) == 0 || is_dir(path);
}

void remove_tree(const std::string& path) {
  struct stat st;
  // lstat looks at a link itself, so a symlink to a directory goes to the unlink branch and its
  // target is left alone.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A process still writing there (a VM process of the tree) may add an
    // entry while the others go: emptied again, as `rm -rf` run again.
    for (int round = 0; round < 20; ++round) {
      if (DIR* d = opendir(path.c_str())) {
        // Names are collected and the directory closed before anything is deleted, so the listing
        // is not changed while it is read and deep trees do not hold one descriptor per level.
        std::vector<std::string> names;
        while (struct dirent* e = readdir(d)) {
          if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
        }
        closedir(d);
        for (const auto& n : names) remove_tree(path + "/" + n);
      }
      // Only ENOTEMPTY is worth another round; any other error would just repeat.
      if (rmdir(path.c_str()) == 0 || errno != ENOTEMPTY) break;
    }
  } else {
    unlink(path.c_str());
  }
}

std::string dir_name(const std::string& path) {
  size_t p = path.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

std::string base_name(const std::string& path) {
  size_t p = path.find_last_of('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

// Works on text only and resolves no symlinks. "/a/./b//../c" gives "/a/c", and a ".." at the root
// is dropped.
std::string absolute_path(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char buf[4096];
    if (getcwd(buf, sizeof(buf))) full = std::string(buf) + "/" + path;
  }
  std::vector<std::string> parts;
  for (const auto& p : split(full, '/')) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string new_uuid() {
  unsigned char b[16] = {0};
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && read(fd, b, sizeof(b)) == static_cast<ssize_t>(sizeof(b));
  if (fd >= 0) close(fd);
  if (!ok) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Fallback when the random device gives no full 16 bytes: time and pid seed a linear
    // congruential generator, whose top byte is used because its low bits vary least.
    unsigned long long x = static_cast<unsigned long long>(tv.tv_usec) * 6364136223846793005ULL ^
                           static_cast<unsigned long long>(getpid()) << 20 ^ tv.tv_sec;
    for (int i = 0; i < 16; ++i) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      b[i] = static_cast<unsigned char>(x >> 56);
    }
  }
  // Sets the version 4 nibble and the variant bits, keeping the rest random: 0xff becomes 0x4f in
  // byte 6 and 0xbf in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  snprintf(out, sizeof(out), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
           b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
           b[14], b[15]);
  return out;
}

std::string iso_time(double t) {
  time_t secs = static_cast<time_t>(t);
  struct tm utc;
  gmtime_r(&secs, &utc);
  char buf[64];
  strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &utc);
  char out[96];
  // Milliseconds are cut, not rounded, and padded with zeros to nine digits: 1.25 ends in
  // "01.250000000".
  snprintf(out, sizeof(out), "%s.%03d000000", buf, static_cast<int>((t - secs) * 1000) % 1000);
  return out;
}

std::string span_stamp(double seconds) {
  if (seconds < 0) seconds = 0;
  long long us = static_cast<long long>(seconds * 1e6);
  char out[64];
  // For 3661.5 seconds this prints "01:01:01.500000". Hours are not wrapped at 24 and grow past
  // two digits from 100 on.
  snprintf(out, sizeof(out), "%02lld:%02lld:%02lld.%06lld", us / 3600000000LL, us / 60000000LL % 60,
           us / 1000000LL % 60, us % 1000000LL);
  return out;
}

double wall_now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec / 1e6;
}

long long realtime_us() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

bool process_alive(pid_t pid) {
  // To kill, zero and negative ids mean process groups, so they are turned away first.
  if (pid <= 0) return false;
  // Only ESRCH proves the process absent; EPERM means that it exists under another user.
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::string stat;
  if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
  // The command name stands in parentheses and may itself contain ")", so the last one marks its
  // end. The state letter follows after one space.
  size_t p = stat.rfind(')');
  if (p == std::string::npos || p + 2 >= stat.size()) return false;
  char st = stat[p + 2];
  return st != 'Z' && st != 'X';
}

std::string self_dir() {
  char buf[4096];
  // readlink adds no terminating zero, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  return dir_name(buf);
}

}  // namespace emu
