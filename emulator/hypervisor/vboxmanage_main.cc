// The stand-in VBoxManage: logs its argument vector, applies the fault
// rules of the home, runs the command on the locked registry, prints the
// answer the way the real tool does and logs when the call began and ended.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "emulator/hypervisor/commands.h"
#include "emulator/hypervisor/emu_util.h"
#include "emulator/hypervisor/faults.h"
#include "emulator/hypervisor/registry.h"
#include "emulator/hypervisor/vbox_errors.h"
#include "lib/clock.h"

namespace {

// Every argument in brackets, so that tests can see how the vector was
// split ("\\", "]" and line ends escaped with a backslash).
std::string call_words(const std::vector<std::string>& args) {
  std::string line = "[VBoxManage]";
  for (const auto& a : args) {
    line += " [";
    for (char ch : a) {
      if (ch == '\\' || ch == ']')
        line += '\\', line += ch;
      else if (ch == '\n')
        line += "\\n";
      else
        line += ch;
    }
    line += "]";
  }
  return line;
}

// One line per call, as it begins.
void log_call(const std::string& home, const std::vector<std::string>& args) {
  emu::append_file(home + "/emu-calls.log", call_words(args) + "\n");
}

// One line per call that ended, in the order they ended: its start and end
// on the real wall clock in microseconds, then its words as the call log
// has them. Kept apart so the call log stays the plain argument vectors.
void log_call_time(const std::string& home, long long start_us, long long end_us,
                   const std::vector<std::string>& args) {
  emu::append_file(
      home + "/emu-call-times.log",
      std::to_string(start_us) + " " + std::to_string(end_us) + " " + call_words(args) + "\n");
}

void svc_log(emu::Session& s, const emu::HostSettings& settings, const std::string& text) {
  std::string path = s.home() + "/VBoxSVC.log";
  if (s.svc_start == 0 || !emu::file_exists(path)) {
    s.svc_start = emu::wall_now();
    emu::write_file_atomic(path, "");
    svc_log(s, settings, settings.log_banner("VirtualBox XPCOM Server"));
    svc_log(s, settings, "Log opened " + emu::iso_time(s.svc_start) + "Z");
    svc_log(s, settings, "Build Type: release");
    svc_log(s, settings, "OS Product: Linux");
    s.save();
  }
  emu::append_file(path,
                   emu::span_stamp(emu::wall_now() - s.svc_start) + " main     " + text + "\n");
}

// Forces a state named by a fault rule on the VM the call names.
void force_state(emu::Session& s, const std::vector<std::string>& args, const emu::FaultAction& f) {
  for (size_t i = 1; i < args.size(); ++i) {
    emu::Machine* m = s.find(args[i]);
    if (!m) continue;
    if (f.stuck) m->stuck = true;
    if (!f.state.empty()) {
      if ((f.state == "aborted" || f.state == "poweroff") && m->pid > 1 &&
          emu::process_alive(m->pid)) {
        kill(m->pid, SIGKILL);
      }
      if (!emu::state_online(f.state)) m->pid = 0;
      m->state = f.state;
      m->state_time = emu::wall_now();
    }
    m->gen++;
    s.save();
    return;
  }
}

int run_call(const std::string& home, const std::vector<std::string>& all) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < all.size() && (all[i] == "-q" || all[i] == "--nologo" || all[i] == "-nologo")) ++i;
  args.assign(all.begin() + static_cast<long>(i), all.end());

  emu::HostSettings settings;
  emu::FaultAction fault = emu::match_faults(home, args, settings, [&] { log_call(home, all); });
  if (!fault.hold_marker.empty()) {
    // Whole or not at all, so that a watcher never reads half a marker.
    const std::string marker =
        fault.hold_marker[0] == '/' ? fault.hold_marker : home + "/" + fault.hold_marker;
    emu::write_file_atomic(marker, std::to_string(getpid()) + "\n");
  }
  if (fault.hang > 0) sleep_seconds(fault.hang);
  if (fault.replace) {
    // The VM changes state by itself even when the call is answered for it.
    if (!fault.state.empty() || fault.stuck) {
      emu::Session forced(home);
      if (forced.ok()) force_state(forced, args, fault);
    }
    emu::Reply answer;
    answer.out = fault.prefix + fault.out;
    answer.err = fault.err;
    answer.flush();
    return fault.exit_status;
  }

  // Warnings and injected text come before the command's own output.
  emu::Reply injected;
  injected.out = fault.prefix + fault.out;
  injected.err = fault.err;
  injected.flush();

  emu::Session session(home);
  if (!session.ok()) {
    fprintf(stderr,
            "VBoxManage: error: Failed to initialize COM because the global settings directory "
            "'%s' is not accessible!\n",
            home.c_str());
    return 1;
  }
  if (session.svc_start == 0) svc_log(session, settings, "Home directory: '" + home + "'");
  if (!fault.state.empty() || fault.stuck) force_state(session, args, fault);

  emu::Reply reply;
  emu::Call call{session, settings, fault, reply, args};
  emu::dispatch(call);
  for (const auto& e : reply.com_errors) {
    char hex[16];
    snprintf(hex, sizeof(hex), "0x%08x", e.code);
    std::string name = emu::code_name(e.code);
    svc_log(session, settings,
            "ERROR [COM]: aRC=" + (name.empty() ? std::string("NS_ERROR_FAILURE") : name) + " (" +
                hex + ") aIID={5047460a-265d-4538-b23e-ddba5fb84976} aComponent={" + e.component +
                "} aText={" + e.text + "}, preserve=false aResultDetail=0");
  }
  reply.flush();
  return fault.has_exit ? fault.exit_status : reply.status;
}

}  // namespace

int main(int argc, char** argv) {
  long long start_us = emu::realtime_us();
  std::vector<std::string> all(argv + 1, argv + argc);
  std::string home = emu::hypervisor_home();
  emu::make_dirs(home);
  int status = run_call(home, all);
  log_call_time(home, start_us, emu::realtime_us(), all);
  return status;
}
