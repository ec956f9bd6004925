// The emulated guest: a small line-based program read from the VM's boot
// medium (see README.md for the language), and its state, which is part of
// the VM's saved state and of its snapshots.
#ifndef EMULATOR_HYPERVISOR_GUEST_H_
#define EMULATOR_HYPERVISOR_GUEST_H_

#include <string>
#include <vector>

namespace emu {

struct Instruction {
  std::string op;
  std::vector<std::string> args;
  int line = 0;
};

struct Program {
  std::vector<Instruction> code;  // empty: an idle guest
  double total_compute = 0;       // guest seconds of all compute lines
};

// First line "#!emu-guest" makes a program; anything else (a real disk
// image, an empty file) is an idle guest and parses fine. A program with an
// unknown instruction or a bad argument fails with `error` naming the line.
bool parse_program(const std::string& text, Program& program, std::string& error);

struct GuestState {
  size_t pc = 0;              // next instruction
  double part = 0;            // progress inside it: guest seconds or bytes
  double computed = 0;        // guest seconds computed so far
  double ran = 0;             // guest seconds spent in compute lines: computed / ran is the cap
  double tx = 0, rx = 0;      // network bytes since the VM process started
  long long seen_gen = 0;     // last machine change the VM process acted on
  long long resumes = 0;      // times a VM process resumed this state (savestate, snapshot)
  std::string progress_file;  // "share/path" set by "progress"

  std::string to_text() const;
  bool from_text(const std::string& text);
};

// What the guest can reach from inside the VM. Abstract so that tests can
// run the interpreter without a VM process.
class GuestEnv {
 public:
  virtual ~GuestEnv() = default;
  // Host path of shared folder `name`, "" when the VM has none.
  virtual std::string share_path(const std::string& name) = 0;
  virtual void guest_log(const std::string& text) = 0;
  virtual std::string floppy_path() = 0;
  virtual int cpu_cap() = 0;  // percent of one core
  virtual bool cable_connected() = 0;
  virtual double net_rate() = 0;  // bytes per guest second
  virtual double time_scale() = 0;
};

enum class GuestEvent { kNone, kShutdown, kAbort, kGuru, kOutOfMemory };

// Runs the guest for one slice of `slice` real seconds: instructions that
// take no time run at once, a timed one advances by the slice (compute
// burns cpu_cap() percent of it). Returns what the guest asked of the VM.
GuestEvent run_slice(const Program& program, GuestState& state, GuestEnv& env, double slice);

// "share/rest" to a host path inside that share; "" when the share is
// unknown or the rest climbs out of it.
std::string resolve_share_path(GuestEnv& env, const std::string& guest_path);

}  // namespace emu

#endif  // EMULATOR_HYPERVISOR_GUEST_H_
