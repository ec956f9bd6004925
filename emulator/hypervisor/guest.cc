/*
 * Checks a line-based guest program, then interprets it in slices of host time. parse_program lets
 * through only instructions that fit kOps, and run_slice relies on that when it reads arguments
 * without checking their number. What must survive between slices sits in GuestState, so its text
 * form is enough to carry a guest on elsewhere. Inside an instruction st.part holds the progress,
 * and it has to be 0 again whenever st.pc moves on. Guest file names go through
 * resolve_share_path, while settings, log and floppy path come from GuestEnv.
 */
#include "emulator/hypervisor/guest.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "emulator/hypervisor/emu_util.h"
#include "floppyio/floppy_io.h"

namespace emu {

namespace {

struct OP_SHAPE {
  const char* op;
  size_t min_args, max_args;
  bool numeric_first;  // first argument must be a number >= 0
};

// An instruction added here also needs a branch in run_slice. Without one it would parse and then
// do nothing, because the pc moves on before the last chain of tests.
const OP_SHAPE kOps[] = {
    {"boot", 1, 1, true},         {"sleep", 1, 1, true},         {"compute", 1, 1, true},
    {"progress", 1, 1, false},    {"write", 2, 2, false},        {"append", 2, 2, false},
    {"floppy-read", 1, 2, false}, {"floppy-write", 1, 1, false}, {"log", 1, 1, false},
    {"send", 1, 1, true},         {"recv", 1, 1, true},          {"shutdown", 0, 0, false},
    {"crash", 1, 1, false},       {"oom", 0, 0, false},          {"idle", 0, 0, false},
    {"wait-resume", 0, 0, false},
};

// strtod must stop at the terminating zero, so "3s" fails, and so does "-1" by its sign. The empty
// string needs its own test, since strtod leaves end at the terminator there too.
bool is_number(const std::string& s) {
  char* end = nullptr;
  double v = strtod(s.c_str(), &end);
  return !s.empty() && end && *end == '\0' && v >= 0;
}

double num(const std::string& s) { return atof(s.c_str()); }

// Burns `seconds` of CPU time (not of real time): on a loaded host the
// guest's computation takes longer but costs the host the same CPU, as a
// real guest's does.
void burn(double seconds) {
  struct timespec t0, t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  // volatile keeps the compiler from dropping a loop whose result is never used.
  volatile unsigned long x = 0;
  for (;;) {
    // The clock is read once per 2000 steps, so the overshoot is at most about one batch. Even
    // burn(0) runs one.
    for (int i = 0; i < 2000; ++i) x = x * 1103515245UL + 12345UL;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    if ((t.tv_sec - t0.tv_sec) + (t.tv_nsec - t0.tv_nsec) / 1e9 >= seconds) return;
  }
}

void rest(double seconds) {
  // A compute slice at full cap has nothing left to rest and arrives here with 0.
  if (seconds <= 0) return;
  struct timespec req;
  req.tv_sec = static_cast<time_t>(seconds);
  // nanosleep refuses a tv_nsec of a full second or more, hence the split: 1.25 becomes 1 s and
  // 250000000 ns.
  req.tv_nsec = static_cast<long>((seconds - req.tv_sec) * 1e9);
  nanosleep(&req, nullptr);
}

void write_progress(const GuestState& st, const Program& p, GuestEnv& env) {
  if (st.progress_file.empty() || p.total_compute <= 0) return;
  std::string path = resolve_share_path(env, st.progress_file);
  if (path.empty()) return;
  double f = st.computed / p.total_compute;
  char buf[64];
  // Compute lines end on slice boundaries and can overshoot. With one guest second a slice,
  // "compute 2.5" books 3, and 3 / 2.5 = 1.2 is written as 1.000000.
  snprintf(buf, sizeof(buf), "%.6f\n", f > 1 ? 1.0 : f);
  write_file_atomic(path, buf);
}

// The host has a message waiting when its control byte is raised.
bool floppy_has_message(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char b = 0;
  // An image too short to hold this byte gives a read of 0 bytes, which counts as no message.
  bool yes = pread(fd, &b, 1, 28670) == 1 && b == 1;
  close(fd);
  return yes;
}

}  // namespace

// On failure `program` still holds the lines before the bad one, so it is usable only after true.
// `error` is left alone on success.
bool parse_program(const std::string& text, Program& program, std::string& error) {
  program = Program();
  if (!starts_with(text, "#!emu-guest")) return true;
  std::vector<std::string> lines = split(text, '\n');
  for (size_t n = 1; n < lines.size(); ++n) {
    std::string line = trim(lines[n]);
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> w = split_words(line);
    Instruction ins;
    ins.op = w[0];
    ins.args.assign(w.begin() + 1, w.end());
    ins.line = static_cast<int>(n + 1);
    const OP_SHAPE* shape = nullptr;
    for (const auto& s : kOps) {
      if (ins.op == s.op) shape = &s;
    }
    std::string where = "line " + std::to_string(ins.line) + ": ";
    if (!shape) {
      error = where + "unknown instruction '" + ins.op + "'";
      return false;
    }
    if (ins.args.size() < shape->min_args || ins.args.size() > shape->max_args ||
        (shape->numeric_first && !is_number(ins.args[0]))) {
      error = where + "bad arguments for '" + ins.op + "'";
      return false;
    }
    if (ins.op == "crash" && ins.args[0] != "aborted" && ins.args[0] != "gurumeditation") {
      error = where + "crash needs aborted or gurumeditation";
      return false;
    }
    // This sum is the denominator in write_progress, so the fraction spans all compute lines and
    // not just the current one.
    if (ins.op == "compute") program.total_compute += num(ins.args[0]);
    program.code.push_back(ins);
  }
  return true;
}

std::string GuestState::to_text() const {
  char buf[512];
  snprintf(buf, sizeof(buf),
           "pc=%zu\npart=%.6f\ncomputed=%.6f\nran=%.6f\ntx=%.0f\nrx=%.0f\nseen_gen=%lld\n"
           "resumes=%lld\n",
           pc, part, computed, ran, tx, rx, seen_gen, resumes);
  // The name is added outside the fixed buffer because its length has no bound here. It is escaped
  // as each field must stay on one line for from_text.
  return std::string(buf) + "progress=" + escape(progress_file) + "\n";
}

// Fields may come in any order, and missing ones keep their defaults. False means that no line
// held a '='.
bool GuestState::from_text(const std::string& text) {
  *this = GuestState();
  bool any = false;
  for (const auto& line : split(text, '\n')) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    any = true;
    if (k == "pc")
      pc = static_cast<size_t>(atoll(v.c_str()));
    else if (k == "part")
      part = atof(v.c_str());
    else if (k == "computed")
      computed = atof(v.c_str());
    else if (k == "ran")
      ran = atof(v.c_str());
    else if (k == "tx")
      tx = atof(v.c_str());
    else if (k == "rx")
      rx = atof(v.c_str());
    else if (k == "seen_gen")
      seen_gen = atoll(v.c_str());
    else if (k == "resumes")
      resumes = atoll(v.c_str());
    else if (k == "progress")
      progress_file = unescape(v);
  }
  return any;
}

std::string resolve_share_path(GuestEnv& env, const std::string& guest_path) {
  size_t slash = guest_path.find('/');
  if (slash == std::string::npos || slash == 0) return "";
  std::string root = env.share_path(guest_path.substr(0, slash));
  // A share whose host folder is gone (its slot deleted) takes no writes,
  // and never makes the folder again.
  if (root.empty() || !is_dir(root)) return "";
  std::string rest = guest_path.substr(slash + 1);
  // The guest sees only its shares: no way out of one by "..".
  for (const auto& part : split(rest, '/')) {
    // Whole path parts are compared, so a name such as "a..b" is still allowed.
    if (part == "..") return "";
  }
  if (rest.empty()) return "";
  std::string path = root + "/" + rest;
  // Resolving has a side effect: for "shared/sub/done" the folder "sub" is made inside the share,
  // so callers can write at once.
  make_dirs(dir_name(path));
  return path;
}

// A timed instruction is found finished only at the start of a later call. With one guest second a
// slice, "boot 2" uses two calls, and the third logs the boot and goes on to the next instruction.
GuestEvent run_slice(const Program& p, GuestState& st, GuestEnv& env, double slice) {
  const double scale = env.time_scale();
  // Instant instructions run until the first one that takes time.
  for (int guard = 0; guard < 1000 && st.pc < p.code.size(); ++guard) {
    const Instruction& ins = p.code[st.pc];
    const std::string& op = ins.op;
    const std::vector<std::string>& a = ins.args;
    if (op == "boot" || op == "sleep") {
      if (st.part >= num(a[0])) {
        if (op == "boot") env.guest_log("Guest boot completed");
        st.pc++, st.part = 0;
        continue;
      }
      rest(slice);
      st.part += slice * scale;
      return GuestEvent::kNone;
    }
    if (op == "compute") {
      if (st.part >= num(a[0])) {
        st.pc++, st.part = 0;
        write_progress(st, p, env);
        continue;
      }
      int cap = env.cpu_cap();
      if (cap < 1) cap = 1;
      if (cap > 100) cap = 100;
      // With cap 50 and a slice of 0.01 s, 0.005 s is burned and 0.005 s slept. At scale 100 that
      // adds 0.5 to part and computed but 1 to ran.
      double busy = slice * cap / 100.0;
      burn(busy);
      rest(slice - busy);
      double before = st.computed;
      st.part += busy * scale;
      st.computed += busy * scale;
      st.ran += slice * scale;
      // The file is rewritten only when a whole guest second is crossed: 3.6 to 4.1 writes, 4.1 to
      // 4.6 does not.
      if (static_cast<long>(before) != static_cast<long>(st.computed)) write_progress(st, p, env);
      return GuestEvent::kNone;
    }
    if (op == "wait-resume") {
      // The count to reach is taken when the guest gets here, so only a
      // resume after this point ends the wait (never 0 once taken).
      if (st.part == 0) st.part = static_cast<double>(st.resumes + 1);
      // The target lives in part and so is saved with the state. A guest arriving with resumes at
      // 2 waits for 3.
      if (static_cast<double>(st.resumes) >= st.part) {
        st.pc++, st.part = 0;
        continue;
      }
      rest(slice);
      return GuestEvent::kNone;
    }
    if (op == "send" || op == "recv") {
      double want = num(a[0]);
      if (st.part >= want) {
        st.pc++, st.part = 0;
        continue;
      }
      rest(slice);
      if (!env.cable_connected()) return GuestEvent::kNone;
      double n = env.net_rate() * slice * scale;
      // Clipping makes the counters end exactly on the amount asked: 2500 bytes at 1000 a slice go
      // as 1000, 1000, 500.
      if (n > want - st.part) n = want - st.part;
      st.part += n;
      (op == "send" ? st.tx : st.rx) += n;
      return GuestEvent::kNone;
    }
    if (op == "floppy-read") {
      double timeout = a.size() > 1 ? num(a[1]) : 600;
      std::string fp = env.floppy_path();
      if (!fp.empty() && floppy_has_message(fp)) {
        FloppyIONS::FloppyIO io(
            fp, FloppyIONS::F_GUEST_SIDE | FloppyIONS::F_NOCREATE | FloppyIONS::F_KEEP_CONTENTS);
        std::string msg;
        if (io.receive_text(msg) >= 0) {
          std::string dest = resolve_share_path(env, a[0]);
          if (!dest.empty()) write_file_atomic(dest, msg);
          env.guest_log("Floppy message received (" + std::to_string(msg.size()) + " bytes)");
        }
        st.pc++, st.part = 0;
        continue;
      }
      // The message test comes first, so one that arrives in the last slice still beats the
      // timeout, which counts guest seconds.
      if (st.part >= timeout) {
        env.guest_log("Floppy read timed out");
        st.pc++, st.part = 0;
        continue;
      }
      rest(slice);
      st.part += slice * scale;
      return GuestEvent::kNone;
    }
    // Moving on before acting means that the returns below leave the state past their instruction.
    // If the VM keeps running after "oom", the next slice starts on the following line.
    st.pc++, st.part = 0;
    if (op == "progress") {
      st.progress_file = a[0];
    } else if (op == "write" || op == "append") {
      std::string path = resolve_share_path(env, a[0]);
      if (path.empty()) {
        env.guest_log("Cannot write " + a[0]);
      } else if (op == "write") {
        write_file_atomic(path, a[1]);
      } else {
        append_file(path, a[1]);
      }
    } else if (op == "floppy-write") {
      std::string fp = env.floppy_path();
      if (!fp.empty()) {
        FloppyIONS::FloppyIO io(
            fp, FloppyIONS::F_GUEST_SIDE | FloppyIONS::F_NOCREATE | FloppyIONS::F_KEEP_CONTENTS);
        io.send_text(a[0]);
      }
    } else if (op == "log") {
      env.guest_log(a[0]);
    } else if (op == "shutdown") {
      return GuestEvent::kShutdown;
    } else if (op == "crash") {
      return a[0] == "aborted" ? GuestEvent::kAbort : GuestEvent::kGuru;
    } else if (op == "oom") {
      env.guest_log("EXIT_OUT_OF_MEMORY");
      return GuestEvent::kOutOfMemory;
    } else if (op == "idle") {
      st.pc = p.code.size();
    }
  }
  // Reached at the end of the code, for an idle guest, or after 1000 instant steps. Sleeping here
  // keeps a caller's loop from spinning.
  rest(slice);
  return GuestEvent::kNone;
}

}  // namespace emu
