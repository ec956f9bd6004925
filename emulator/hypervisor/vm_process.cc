/*
 * Runs one emulated VM as a process of its own: it claims the machine's record, writes the log
 * header, fails or completes the power-up, then loops over short guest slices until the VM ends.
 * Requests reach the loop through the machine file: when its generation moves on, the loop acts on
 * the new state and answers by writing that generation with the guest state to a second file. The
 * pid in the record marks the owner, and after the first claim this code changes the record only
 * while that pid is still its own. Sessions are opened for short edits; in between, the loop works
 * on a private copy.
 */
#include "emulator/hypervisor/vm_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "emulator/hypervisor/emu_util.h"
#include "emulator/hypervisor/faults.h"
#include "emulator/hypervisor/guest.h"
#include "emulator/hypervisor/registry.h"
#include "lib/clock.h"

namespace emu {

namespace {

constexpr double kSlice = 0.01;  // real seconds per scheduling slice

// Anything not listed reads as "PoweredOff", which is also how "poweroff" itself gets its text.
const char* long_state(const std::string& s) {
  if (s == "running") return "Running";
  if (s == "paused") return "Paused";
  if (s == "saving") return "Saving";
  if (s == "saved") return "Saved";
  if (s == "stopping") return "Stopping";
  if (s == "gurumeditation") return "GuruMeditation";
  if (s == "starting") return "Starting";
  if (s == "restoring") return "Restoring";
  if (s == "aborted") return "Aborted";
  return "PoweredOff";
}

}  // namespace

// The marker must match a table entry exactly; others get the general sentence. "VERR_NO_MEMORY"
// gives "Failed to allocate memory (VERR_NO_MEMORY)".
std::string powerup_text(const std::string& marker) {
  struct Known {
    const char* marker;
    const char* text;
  };
  static const Known kKnown[] = {
      {"VERR_VMX_MSR_ALL_VMX_DISABLED", "VT-x is disabled in the BIOS for all CPU modes"},
      {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VT-x features locked or unavailable in MSR."},
      {"VERR_VMX_MSR_VMXON_DISABLED", "VT-x is disabled in the BIOS."},
      {"VERR_SVM_DISABLED", "AMD-V is disabled in the BIOS (or by the host OS)"},
      {"VERR_VMX_NO_VMX", "VT-x is not available"},
      {"VERR_SVM_NO_SVM", "AMD-V is not available"},
      {"VERR_VMX_IN_VMX_ROOT_MODE", "VT-x is being used by another hypervisor"},
      {"VERR_SVM_IN_USE", "AMD-V is being used by another hypervisor"},
      {"VERR_EM_NO_MEMORY",
       "Unable to allocate and lock memory. The virtual machine will be paused."},
      {"VERR_NO_MEMORY", "Failed to allocate memory"},
      {"VERR_NO_LOW_MEMORY",
       "Out of memory condition when allocating memory with low physical backing."},
  };
  for (const auto& k : kKnown) {
    if (marker == k.marker) return std::string(k.text) + " (" + marker + ")";
  }
  return "The virtual machine failed to power up (" + marker + ")";
}

// The lines carry no time stamp; the caller adds it. Every final state but "saved" is worded as
// "PoweredOff".
std::vector<std::string> powerup_failure_lines(const std::string& marker,
                                               const std::string& final_state) {
  return {
      "ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) "
      "aIID={872da645-4a9b-1727-bee2-5585105b9eed} "
      "aComponent={ConsoleWrap} aText={" +
          powerup_text(marker) + "}, preserve=false aResultDetail=-4011",
      std::string("Console: Machine state changed to '") +
          (final_state == "saved" ? "Saved" : "PoweredOff") + "'",
      "Power up failed (vrc=" + marker + ", rc=NS_ERROR_FAILURE (0X80004005))"};
}

namespace {

// Stamps count from `start`, the same value run_vm_process stores as the machine's vm_start, so
// the log and the record share one origin.
class VmLog {
 public:
  VmLog(const std::string& path, double start) : path_(path), start_(start) {}
  void line(const std::string& text) {
    append_file(path_, span_stamp(wall_now() - start_) + " " + text + "\n");
  }
  // Releases before 6.0 wrote their first line without a time stamp.
  void bare(const std::string& text) { append_file(path_, text + "\n"); }
  // Only writes the log line; the machine's record has to be changed separately.
  void state(const std::string& s) {
    line(std::string("Console: Machine state changed to '") + long_state(s) + "'");
  }

 private:
  std::string path_;
  double start_;
};

// What the guest program can ask of its host. It refers to the loop's own Machine instead of
// copying it, so settings reloaded into that object apply from the next slice on. Both the machine
// and the log must outlive it.
class VmEnv : public GuestEnv {
 public:
  VmEnv(Machine& m, VmLog& log) : m_(m), log_(log) {}
  std::string share_path(const std::string& name) override {
    for (const auto& f : m_.shared_folders) {
      if (f.name == name) return f.path;
    }
    return "";
  }
  void guest_log(const std::string& text) override { log_.line("VMMDev: Guest Log: " + text); }
  std::string floppy_path() override {
    for (const auto& a : m_.attachments) {
      if (a.type == "fdd") return a.medium;
    }
    return "";
  }
  int cpu_cap() override { return atoi(m_.prop("cpuexecutioncap", "100").c_str()); }
  bool cable_connected() override { return m_.prop("cableconnected1", "on") == "on"; }
  // The first group of type "Network" with the wanted name sets the rate; a NIC without a group,
  // or with a name that no such group has, gets the default at the end.
  double net_rate() override {
    // A group limits only the NICs assigned to it, as on a real host.
    std::string want = m_.prop("nicbandwidthgroup1");
    for (const auto& g : m_.bw_groups) {
      if (g.type == "Network" && !want.empty() && want == g.name)
        return static_cast<double>(g.limit);
    }
    return 10e6;  // an unthrottled 100 Mbit NIC, roughly
  }
  // The leading :: picks the global function; without it the method would call itself without end.
  double time_scale() override { return ::time_scale(); }

 private:
  Machine& m_;
  VmLog& log_;
};

// Looks only at the first attachment on port 0, device 0 that is not a floppy. The text is empty
// when there is none, when it can't be opened and when it doesn't begin with the guest marker.
std::string boot_program(const Machine& m) {
  for (const auto& a : m.attachments) {
    if (a.port != 0 || a.device != 0 || a.type == "fdd") continue;
    int fd = open(a.medium.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char buf[65536];
    // Only a program is read whole; a real disk image stays unread.
    ssize_t n = read(fd, buf, 11);
    // The length check comes first because a shorter read leaves part of the buffer unset.
    if (n == 11 && memcmp(buf, "#!emu-guest", 11) == 0) {
      text.assign(buf, 11);
      // The size is tested after each read, so the cap is overshot a little: with full 65536-byte
      // reads the text stops at 11 + 16 * 65536 = 1,048,587 bytes.
      while ((n = read(fd, buf, sizeof(buf))) > 0 && text.size() < (1u << 20)) {
        text.append(buf, static_cast<size_t>(n));
      }
    }
    close(fd);
    return text;
  }
  return "";
}

// Sets the machine's final state if it is still ours; returns `status`.
int finish(const VmOptions& o, const std::string& state, const std::string& state_file,
           const std::string& start_result, const std::string& marker, int status) {
  // Reads the record afresh instead of saving the loop's copy, which could undo what other calls
  // have changed since.
  Session s(o.home);
  Machine* m = s.find(o.uuid);
  InaccessibleMachine* lost = s.find_inaccessible(o.uuid);
  // A machine listed as inaccessible only gives up its pid; no final state is stored for it.
  if (lost && lost->pid == getpid()) {
    lost->pid = 0;
    s.save();
  }
  // When another process has taken the machine over, the record stays as it is and only the exit
  // status is returned.
  if (m && m->pid == getpid()) {
    m->state = state;
    m->state_time = wall_now();
    // An empty path drops the link to a saved state; a failed restore passes the old path in again
    // to keep it.
    m->state_file = state_file;
    m->pid = 0;
    m->gen++;
    // Empty values mean "leave alone": after a normal power-off the result is still the "ok" set
    // at start.
    if (!start_result.empty()) m->start_result = start_result;
    if (!marker.empty()) m->start_marker = marker;
    s.save();
  }
  return status;
}

// Version and extension pack come from the process's options, so the header shows what the VM was
// launched with.
void write_header(VmLog& log, const VmOptions& o, const Machine& m) {
  struct utsname u;
  uname(&u);
  HostSettings host;
  host.version = o.host_version;
  host.extpack = o.extpack;
  double now = wall_now();
  std::string banner = host.log_banner("VirtualBox VM");
  if (host.at_least(6, 0, 0))
    log.line(banner);
  else
    log.bare(banner);
  log.line("Log opened " + iso_time(now) + "Z");
  log.line("Build Type: release");
  log.line("OS Product: Linux");
  log.line(std::string("OS Release: ") + u.release);
  log.line(std::string("OS Version: ") + u.version);
  log.line("DMI Product Name: Emulated");
  log.line("DMI Product Version: 1.0");
  log.line("Firmware type: BIOS");
  log.line("Secure Boot: Disabled");
  long pages = sysconf(_SC_PHYS_PAGES), avail = sysconf(_SC_AVPHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  // Dividing before multiplying keeps the products small. 4,194,304 pages of 4096 bytes: 4096 *
  // 4096 / 1024 = 16384 MB, printed as 16.0GB.
  long total_mb = pages / 1024 * page / 1024, avail_mb = avail / 1024 * page / 1024;
  char ram[160];
  snprintf(ram, sizeof(ram), "Host RAM: %ldMB (%.1fGB) total, %ldMB (%.1fGB) available", total_mb,
           total_mb / 1024.0, avail_mb, avail_mb / 1024.0);
  log.line(ram);
  log.line("Executable: /usr/lib/virtualbox/VBoxHeadless");
  if (!o.no_pid) log.line("Process ID: " + std::to_string(getpid()));
  log.line("Package type: LINUX_64BITS_GENERIC");
  log.line("Installed Extension Packs:");
  if (host.extpack) {
    log.line("  " + host.extpack_name() + " (Version: " + host.number() + " r" + host.revision() +
             "; VRDE Module: VBoxVRDP)");
  } else {
    log.line("  None installed!");
  }
  log.line("VM: Name: " + m.name + ", UUID: {" + m.uuid + "}");
}

// Compares inode, modification time and size with the previous look and remembers the new values.
// A file that can't be read by stat counts as unchanged, so a VM whose folder vanished goes on
// with its last copy.
bool machine_changed(const std::string& path, struct stat& last) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  bool changed = st.st_ino != last.st_ino || st.st_mtim.tv_sec != last.st_mtim.tv_sec ||
                 st.st_mtim.tv_nsec != last.st_mtim.tv_nsec || st.st_size != last.st_size;
  last = st;
  return changed;
}

}  // namespace

bool parse_vm_options(int argc, char** argv, VmOptions& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that needs a value but stands last matches no branch and ends in the final `return
    // false`.
    bool more = i + 1 < argc;
    if (a == "--comment" && more)
      ++i;  // the machine's name, for whoever reads the command line
    else if (a == "--startvm" && more)
      o.uuid = argv[++i];
    else if (a == "--home" && more)
      o.home = argv[++i];
    else if (a == "--restore")
      o.restore = true;
    else if (a == "--powerup-fail" && more)
      o.powerup_fail = argv[++i];
    else if (a == "--powerup-fail-late")
      o.powerup_fail_late = true;
    else if (a == "--start-stuck")
      o.start_stuck = true;
    else if (a == "--no-pid")
      o.no_pid = true;
    else if (a == "--host-version" && more)
      o.host_version = argv[++i];
    else if (a == "--no-extpack")
      o.extpack = false;
    else if (a == "--abort-no-memory" && more)
      o.abort_no_memory = atof(argv[++i]);
    else if (a == "--vrde" && more)
      ++i;
    else
      return false;
  }
  // The machine and the home are both required; the other options have defaults.
  return !o.uuid.empty() && !o.home.empty();
}

// Must run before the new process opens its log, since run_vm_process only appends and never
// rotates.
void rotate_vm_logs(const std::string& dir) {
  // Goes from the oldest down, so each target is moved away before it is needed: .2 to .3, .1 to
  // .2, then VBox.log to .1. The rename replaces an existing .3.
  for (int i = 3; i >= 1; --i) {
    std::string from = dir + "/VBox.log" + (i == 1 ? "" : "." + std::to_string(i - 1));
    std::string to = dir + "/VBox.log." + std::to_string(i);
    if (file_exists(from)) rename(from.c_str(), to.c_str());
  }
}

// Returns 1 when the machine is unknown, the power-up fails, the machine is lost before it runs or
// host memory runs out; 0 after a power-off, a save, the loss of the home or a later change of
// owner.
int run_vm_process(const VmOptions& o) {
  Machine m;
  double start = wall_now();
  {
    Session s(o.home);
    Machine* mm = s.find(o.uuid);
    if (!mm) return 1;
    // The claim: from here on the record is changed only after a check that this pid is still in
    // it.
    mm->pid = getpid();
    mm->vm_start = start;
    s.save();
    m = *mm;
  }
  std::string log_dir = m.dir() + "/Logs";
  make_dirs(log_dir);
  VmLog log(log_dir + "/VBox.log", start);
  write_header(log, o, m);
  log.state("starting");

  if (!o.powerup_fail.empty()) {
    // A machine that failed to come back from its saved state keeps it, so
    // a later start still resumes the guest where it was saved.
    bool keep_saved = o.restore && !m.state_file.empty();
    std::string final_state = keep_saved ? "saved" : "poweroff";
    for (const auto& l : powerup_failure_lines(o.powerup_fail, final_state)) log.line(l);
    // A late failure lets startvm report success, but the machine is
    // already off when it returns: no state query ever sees it online.
    return finish(o, final_state, keep_saved ? m.state_file : "",
                  o.powerup_fail_late ? "ok" : "fail", o.powerup_fail, 1);
  }

  GuestState gs;
  if (o.restore && !m.state_file.empty()) {
    std::string saved;
    log.state("restoring");
    // If the saved file can't be read, the guest starts from a default state but still counts as
    // resumed.
    if (read_file(m.state_file, saved)) gs.from_text(saved);
    gs.tx = gs.rx = 0;  // device counters start over with every VM process
    gs.resumes++;
  }
  Program program;
  std::string perr;
  // A program that doesn't parse is no power-up failure: the error goes to the log and the VM runs
  // with an empty program.
  if (!parse_program(boot_program(m), program, perr)) {
    log.line("VMMDev: Guest Log: guest program error: " + perr);
    program = Program();
  }
  {
    Session s(o.home);
    Machine* mm = s.find(o.uuid);
    // The session was closed in between, so the machine may have been removed or claimed by
    // another process.
    if (!mm || mm->pid != getpid()) return 1;
    if (o.restore && !mm->state_file.empty()) {
      // The saved state is used up only here, after it has been read and past the failing
      // power-up, which still needs it.
      unlink(mm->state_file.c_str());
      mm->state_file.clear();
    }
    // Set for a stuck start too: the start counts as successful although the state never becomes
    // "running".
    mm->start_result = "ok";
    if (!o.start_stuck) {
      mm->state = "running";
      mm->state_time = wall_now();
    }
    s.save();
    m = *mm;
  }
  if (!o.start_stuck) log.state("running");
  // Counts this process's own start as seen, so the first round doesn't take it for a request.
  gs.seen_gen = m.gen;

  VmEnv env(m, log);
  struct stat last = {};
  // Called only to fill `last`; against the zeroed struct the result says nothing.
  machine_changed(m.cfg_file, last);
  std::string last_state = m.state;
  double last_write = 0;
  const std::string gpath = m.guest_state_path();
  write_file_atomic(gpath, gs.to_text(), false);
  double last_tick = monotonic_seconds(), last_check = last_tick, ran = 0;
  for (;;) {
    double mono = monotonic_seconds();
    if (m.state == "running" && !m.stuck) ran += mono - last_tick;  // guest seconds
    last_tick = mono;
    // Every half second of real time: a VM whose hypervisor home is gone
    // powers itself off, so a test that deletes its temporary directory
    // leaves nothing running. A VM whose folder is gone runs on, as on a
    // real host: the machine stays registered, inaccessible.
    if (mono - last_check >= 0.5 * ::time_scale()) {
      last_check = mono;
      // Returns without finish(), as there is no registry left to record a final state in.
      if (!is_dir(o.home)) {
        log.state("poweroff");
        return 0;
      }
    }
    // A negative limit turns this off. Only running time counts: with a limit of 5, a VM that runs
    // 3 s, is paused for 60 s and runs again fails 2 s after it resumes.
    if (o.abort_no_memory >= 0 && ran >= o.abort_no_memory && m.state == "running") {
      write_file_atomic(gpath, gs.to_text(), false);
      log.line(
          "PGM: Failed to procure handy pages; rc=VERR_NO_MEMORY rcAlloc=VERR_NO_MEMORY "
          "rcSeed=VINF_SUCCESS cHandyPages=0x0");
      log.line(
          "VMSetError: /build/virtualbox/src/VBox/VMM/VMMR3/PGMPhys.cpp(6142) int "
          "PGMR3PhysAllocateHandyPages(PVM); rc=VERR_NO_MEMORY");
      log.line(
          "VMSetError: Failed to procure handy pages; rc=VERR_NO_MEMORY rcAlloc=VERR_NO_MEMORY "
          "rcSeed=VINF_SUCCESS cHandyPages=0x0");
      log.line(
          "Console: VM runtime error: fatal=true, errorID=HostMemoryLow message=\"Unable to "
          "allocate and lock memory. The virtual machine will be paused. Please close "
          "applications to free up memory or close the VM\"");
      log.state("aborted");
      return finish(o, "aborted", "", "", "", 1);
    }
    if (machine_changed(m.cfg_file, last)) {
      Machine fresh;
      // A file that fails to load leaves the previous copy in use.
      if (load_machine_file(m.cfg_file, fresh)) {
        if (fresh.pid != getpid()) return 0;  // someone else owns the machine now
        m = fresh;
      }
    }
    bool ack = false;
    // The generation, not the state, signals a request, because it also moves when the state stays
    // the same, as when a fault rule only marks the VM stuck. Such a change is acknowledged
    // without a state line in the log.
    if (m.gen != gs.seen_gen) {
      if (m.state != last_state) log.state(m.state);
      last_state = m.state;
      gs.seen_gen = m.gen;
      ack = true;
      // A stuck VM has acknowledged the request by now but doesn't carry it out; the same holds
      // for "stopping" below.
      if (!m.stuck && m.state == "saving") {
        std::string file = m.dir() + "/Snapshots/" + iso_time(wall_now()).substr(0, 19) + "-" +
                           std::to_string(getpid()) + ".sav";
        make_dirs(m.dir() + "/Snapshots");
        // Written before finish() puts its path in the record, so the record doesn't name a file
        // that is yet to be made.
        write_file_atomic(file, gs.to_text());
        write_file_atomic(gpath, gs.to_text(), false);
        log.state("saved");
        return finish(o, "saved", file, "", "", 0);
      }
      if (!m.stuck && m.state == "stopping") {
        write_file_atomic(gpath, gs.to_text(), false);
        log.state("poweroff");
        return finish(o, "poweroff", "", "", "", 0);
      }
    }
    if (m.state == "running" && !m.stuck) {
      GuestEvent ev = run_slice(program, gs, env, kSlice);
      // The guest ends by itself here: "stopping" appears only in the log, and the record goes
      // straight to "poweroff".
      if (ev == GuestEvent::kShutdown) {
        write_file_atomic(gpath, gs.to_text(), false);
        log.line("Guest requested shutdown (ACPI)");
        log.state("stopping");
        log.state("poweroff");
        return finish(o, "poweroff", "", "", "", 0);
      }
      if (ev == GuestEvent::kAbort) {
        // Has to come first, as nothing after the SIGKILL runs; the record keeps its last state
        // and this pid.
        write_file_atomic(gpath, gs.to_text(), false);
        // A VM process that dies is only noticed as "aborted" by the next
        // query, exactly as when it is killed from outside.
        raise(SIGKILL);
      }
      if (ev == GuestEvent::kGuru) {
        log.line(
            "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
        log.line("!!");
        log.line("!!         VCPU0: Guru Meditation -2701 (VERR_PAGE_TABLE_NOT_PRESENT)");
        log.line("!!");
        // Changes only the record, not `m`. The save alters the machine file, so a following round
        // reloads it, sees the new generation, logs "GuruMeditation" and from then on sleeps
        // instead of running slices. The process stays alive until it is stopped.
        Session s(o.home);
        if (Machine* mm = s.find(o.uuid)) {
          if (mm->pid == getpid()) {
            mm->state = "gurumeditation";
            mm->state_time = wall_now();
            mm->gen++;
            s.save();
          }
        }
      }
    } else {
      struct timespec req = {0, static_cast<long>(kSlice * 1e9)};
      nanosleep(&req, nullptr);
    }
    double now = wall_now();
    // Not into a folder that is being deleted (its slot removed): the
    // state of an inaccessible VM lives in its process alone, as a real
    // VM's does in its memory, and a file made there would keep the folder.
    if ((ack || now - last_write >= 0.1) && file_exists(m.cfg_file)) {
      write_file_atomic(gpath, gs.to_text(), false);
      last_write = now;
    }
  }
}

}  // namespace emu
