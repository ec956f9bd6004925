// Redirection of the standard streams into the slot's log files and the
// fatal-signal handler that turns a crash into a readable report.
#include "runtime/diagnostics.h"

#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <new>

#include "formats/xml_file_reader.h"
#include "formats/xml_parser.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/str_util.h"
#include "runtime/tavix.h"

namespace {

constexpr double kDefaultMaxBytes = 2097152;
constexpr int kMaxFrames = 64;

struct DIAGNOSTICS {
  bool set_up = false;
  int flags = 0;
  char stdout_txt[PATH_BUFFER_SIZE] = {0};
  char stdout_old[PATH_BUFFER_SIZE] = {0};
  char stderr_txt[PATH_BUFFER_SIZE] = {0};
  char stderr_old[PATH_BUFFER_SIZE] = {0};
  double stdout_bytes = 0;
  double stderr_bytes = 0;
  double stdout_max = kDefaultMaxBytes;
  double stderr_max = kDefaultMaxBytes;
  char client_dir[PATH_BUFFER_SIZE] = {0};
  char symstore[256] = {0};
  bool proxy_enabled = false;
  char proxy[256] = {0};
};

DIAGNOSTICS diag;

// Read by the signal handler, which may run on any thread at any moment.
std::atomic<int> exit_code{193};
std::atomic<int> error_fd{STDERR_FILENO};

const int kFatalSignals[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};

struct FRAME_LIST {
  void** frames;
  int max;
  int count;
  bool skipped_own;
};

_Unwind_Reason_Code add_frame(struct _Unwind_Context* context, void* list_ptr) {
  FRAME_LIST& list = *static_cast<FRAME_LIST*>(list_ptr);
  if (!list.skipped_own) {  // collect_frames itself
    list.skipped_own = true;
    return _URC_NO_REASON;
  }
  if (list.count >= list.max) return _URC_END_OF_STACK;
  list.frames[list.count++] = reinterpret_cast<void*>(_Unwind_GetIP(context));
  return _URC_NO_REASON;
}

// The return addresses of the calling thread's stack, as backtrace() gives
// them. The unwinder is called directly: the C library's backtrace() loads
// it with dlopen on its first call, which allocates (not allowed in the
// handler) and keeps the loader's symbol lookup resident, where a program
// linked with the C++ runtime has the unwinder loaded already.
__attribute__((noinline)) int collect_frames(void** frames, int max) {
  FRAME_LIST list = {frames, max, 0, false};
  _Unwind_Backtrace(add_frame, &list);
  // The outermost frame (above the program's entry point) has no address.
  if (list.count > 0 && frames[list.count - 1] == nullptr) --list.count;
  return list.count;
}

void write_text(int fd, const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t n = write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// Decimal text without stdio (async-signal-safe).
void write_number(int fd, int value) {
  char digits[16];
  char* p = digits + sizeof(digits);
  *--p = '\0';
  unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  if (value < 0) *--p = '-';
  write_text(fd, p);
}

const char* signal_line(int signal) {
  switch (signal) {
    case SIGHUP:
      return "SIGHUP: terminal line hangup\n";
    case SIGINT:
      return "SIGINT: interrupt program\n";
    case SIGILL:
      return "SIGILL: illegal instruction\n";
    case SIGABRT:
      return "SIGABRT: abort called\n";
    case SIGBUS:
      return "SIGBUS: bus error\n";
    case SIGSEGV:
      return "SIGSEGV: segmentation violation\n";
    case SIGPIPE:
      return "SIGPIPE: write on a pipe with no reader\n";
    case SIGSYS:
      return "SIGSYS: system call given invalid argument\n";
    default:
      return nullptr;
  }
}

void catch_signal_info(int signal, siginfo_t*, void*) { tavix_catch_signal(signal); }

int install_signal_handlers() {
  for (int sig : kFatalSignals) {
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) != 0) return E_SIGNAL_OP;
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
    if (current.sa_flags & SA_SIGINFO) {
      current.sa_sigaction = catch_signal_info;
    } else {
      current.sa_handler = tavix_catch_signal;
    }
    if (sigaction(sig, &current, nullptr) != 0) return E_SIGNAL_OP;
  }
  // Linked dynamically, the unwinder finds a function's frame entry through
  // the loaded objects' own tables and allocates nothing. A statically
  // linked program (no program interpreter) registers its frame tables
  // instead, and the first search sorts them, allocating: do that search
  // now, not inside the handler. Doing it always would keep the frame
  // tables' pages resident for nothing.
  if (getauxval(AT_BASE) == 0) {
    void* frames[1];
    collect_frames(frames, 1);
  }
  return 0;
}

void build_paths(const char* out_base, const char* err_base) {
  char dir[PATH_BUFFER_SIZE] = "";
  const char* home = getenv("HOME");
  // Without HOME the files stay in the current directory.
  if ((diag.flags & DIAG_PER_USER_LOGS) && home) {
    snprintf(dir, sizeof(dir), "%s/.TAVIX", home);
    if (!is_directory(dir)) make_directory(dir);
  }
  const char* sep = dir[0] ? "/" : "";
  snprintf(diag.stdout_txt, PATH_BUFFER_SIZE, "%s%s%s.txt", dir, sep, out_base);
  snprintf(diag.stdout_old, PATH_BUFFER_SIZE, "%s%s%s.old", dir, sep, out_base);
  snprintf(diag.stderr_txt, PATH_BUFFER_SIZE, "%s%s%s.txt", dir, sep, err_base);
  snprintf(diag.stderr_old, PATH_BUFFER_SIZE, "%s%s%s.old", dir, sep, err_base);
}

double size_or_zero(const char* path) {
  double size = 0;
  if (file_bytes(path, size) != 0) return 0;
  return size;
}

int redirect_streams() {
  const int f = diag.flags;
  if (f & (DIAG_APPEND_STDERR | DIAG_OVERWRITE_STDERR)) {
    if (f & DIAG_APPEND_STDERR) diag.stderr_bytes = size_or_zero(diag.stderr_txt);
    const char* mode = (f & DIAG_APPEND_STDERR) ? "a" : "w";
    if (!freopen(diag.stderr_txt, mode, stderr)) return E_FOPEN;
    setvbuf(stderr, nullptr, _IONBF, 0);
    error_fd = fileno(stderr);
  }
  if (f & (DIAG_APPEND_STDOUT | DIAG_OVERWRITE_STDOUT)) {
    if (f & DIAG_APPEND_STDOUT) diag.stdout_bytes = size_or_zero(diag.stdout_txt);
    const char* mode = (f & DIAG_APPEND_STDOUT) ? "a" : "w";
    if (!freopen(diag.stdout_txt, mode, stdout)) return E_FOPEN;
  }
  return 0;
}

// The few settings diagnostics take from init_data.xml, read line by line
// (the full parser is not needed, and the file may be half-written).
void read_application_settings() {
  // Never blocks: a FIFO in the slot would hang the start in open().
  std::string reason;
  bool missing = false;
  FILE* f = open_regular_file("init_data.xml", reason, missing);
  if (!f) return;
  IO_STREAM stream;
  stream.attach(f);
  char line[256];
  char server[256] = "";
  int port = 0;
  while (stream.read_line(line, sizeof(line))) {
    if (strstr(line, "</app_init_data>")) break;
    if (line_text(line, "<tavix_dir>", diag.client_dir, sizeof(diag.client_dir))) continue;
    if (line_text(line, "<symstore>", diag.symstore, sizeof(diag.symstore))) continue;
    if (strstr(line, "<use_http_proxy/>")) {
      diag.proxy_enabled = true;
      continue;
    }
    if (line_text(line, "<http_server_name>", server, sizeof(server))) continue;
    if (const char* p = strstr(line, "<http_server_port>")) {
      errno = 0;
      long v = strtol(p + strlen("<http_server_port>"), nullptr, 10);
      if (errno == 0) port = static_cast<int>(v);
    }
  }
  fclose(f);
  if (diag.proxy_enabled) snprintf(diag.proxy, sizeof(diag.proxy), "%s:%d", server, port);
}

int setup_diagnostics(int flags, const char* out_base, const char* err_base) {
  if (diag.set_up) return E_INVALID_PARAMETER;
  // Rebuilt in place: assigning a fresh DIAGNOSTICS() would build its 21 KB
  // on the stack first, the deepest the main thread's stack ever goes.
  diag.~DIAGNOSTICS();
  new (&diag) DIAGNOSTICS();
  diag.set_up = true;
  diag.flags = flags;
  if ((flags & DIAG_APPEND_STDERR) && (flags & DIAG_OVERWRITE_STDERR)) return E_INVALID_PARAMETER;
  if ((flags & DIAG_APPEND_STDOUT) && (flags & DIAG_OVERWRITE_STDOUT)) return E_INVALID_PARAMETER;
  build_paths(out_base, err_base);
  if (flags & DIAG_ARCHIVE_STDERR) copy_file_contents(diag.stderr_txt, diag.stderr_old);
  if (flags & DIAG_ARCHIVE_STDOUT) copy_file_contents(diag.stdout_txt, diag.stdout_old);
  int rc = redirect_streams();
  if (!rc) rc = install_signal_handlers();
  if (!rc && (flags & DIAG_APPLICATION)) read_application_settings();
  return rc;
}

}  // namespace

int tavix_setup_diagnostics(int flags) {
  return setup_diagnostics(flags | DIAG_APPLICATION, "stdout", "stderr");
}

int tavix_setup_graphics_diagnostics(int flags) {
  return setup_diagnostics(flags | DIAG_APPLICATION, "stdoutgfx", "stderrgfx");
}

int tavix_end_diagnostics() {
  diag.set_up = false;
  return 0;
}

bool diagnostics_set_up() { return diag.set_up; }

void set_signal_exit_code(int code) { exit_code = code; }

int signal_exit_code() { return exit_code; }

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RUNTIME_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define RUNTIME_THREAD_SANITIZER 1
#endif

void exit_process_now(int status) {
#ifdef RUNTIME_THREAD_SANITIZER
  // ThreadSanitizer's _exit flushes standard output and standard error
  // first, which waits for ever on a lock another thread holds: its build
  // ends the process with the system call itself. Races are still reported
  // as they are found.
  syscall(SYS_exit_group, status);
#endif
  _exit(status);
}

extern "C" void tavix_catch_signal(int signal) {
  const int fd = error_fd;
  if (const char* line = signal_line(signal)) {
    write_text(fd, line);
  } else {
    write_text(fd, "unknown signal ");
    write_number(fd, signal);
    write_text(fd, "\n");
  }
  if (signal == SIGHUP || signal == SIGPIPE) return;
  void* frames[kMaxFrames];
  const int count = collect_frames(frames, kMaxFrames);
  write_text(fd, "Stack trace (");
  write_number(fd, count);
  write_text(fd, " frames):\n");
  backtrace_symbols_fd(frames, count, fd);
  write_text(fd, "\nExiting...\n");
  exit_process_now(exit_code);
}

void diag_trace(const char* format, ...) {
  if (!(diag.flags & (DIAG_TRACE_STDERR | DIAG_TRACE_STDOUT))) return;
  time_t now = time(nullptr);
  struct tm local;
  char stamp[64] = "";
  char clock_text[64];
  if (localtime_r(&now, &local) && asctime_r(&local, clock_text)) {
    bounded_copy(stamp, clock_text, sizeof(stamp));
    size_t n = strlen(stamp);
    while (n > 0 && (stamp[n - 1] == '\n' || stamp[n - 1] == '\r')) stamp[--n] = '\0';
  }
  char message[4096];
  va_list ap;
  va_start(ap, format);
  vsnprintf(message, sizeof(message), format, ap);
  va_end(ap);
  if (diag.flags & DIAG_TRACE_STDERR) {
    int n = fprintf(stderr, "[%s] TRACE: %s\n", stamp, message);
    if (n > 0) diag.stderr_bytes += n;
  }
  if (diag.flags & DIAG_TRACE_STDOUT) {
    int n = fprintf(stdout, "[%s] TRACE: %s\n", stamp, message);
    if (n > 0) diag.stdout_bytes += n;
  }
}

int cycle_logs() {
  if ((diag.flags & DIAG_APPEND_STDERR) && diag.stderr_bytes > diag.stderr_max) {
    fflush(stderr);
    copy_file_contents(diag.stderr_txt, diag.stderr_old);
    diag.stderr_bytes = 0;
    if (!freopen(diag.stderr_txt, "w", stderr)) return E_FOPEN;
    setvbuf(stderr, nullptr, _IONBF, 0);
    error_fd = fileno(stderr);
  }
  if ((diag.flags & DIAG_APPEND_STDOUT) && diag.stdout_bytes > diag.stdout_max) {
    fflush(stdout);
    copy_file_contents(diag.stdout_txt, diag.stdout_old);
    diag.stdout_bytes = 0;
    if (!freopen(diag.stdout_txt, "w", stdout)) return E_FOPEN;
  }
  return 0;
}

void diagnostics_set_max_sizes(double stdout_bytes, double stderr_bytes) {
  if (stdout_bytes) diag.stdout_max = stdout_bytes;
  if (stderr_bytes) diag.stderr_max = stderr_bytes;
}

void diagnostics_set_symstore(const char* location) {
  if (!diag.symstore[0]) bounded_copy(diag.symstore, location, sizeof(diag.symstore));
}

int diagnostics_flags(int mask) { return diag.flags & mask; }
const char* diagnostics_client_dir() { return diag.client_dir; }
const char* diagnostics_symstore() { return diag.symstore; }
bool diagnostics_proxy_enabled() { return diag.proxy_enabled; }
const char* diagnostics_proxy() { return diag.proxy; }
