// Fault injection: the rules file {home}/emu-faults.txt that tests write to
// make the stand-in misbehave, and the host settings kept in the same file.
// The syntax is described in README.md beside this file. Match counters
// live in {home}/emu-faults.count so that "nth K" counts across calls.
#ifndef EMULATOR_HYPERVISOR_FAULTS_H_
#define EMULATOR_HYPERVISOR_FAULTS_H_

#include <functional>
#include <string>
#include <vector>

namespace emu {

// "set KEY VALUE" lines; defaults when absent.
struct HostSettings {
  std::string version = "7.1.4r165100";
  std::string additions_iso = "/usr/share/virtualbox/VBoxGuestAdditions.iso";
  bool extpack = true;
  int processors = 0;  // 0: the host's online processors
  // The real tool refuses modifyvm on a running VM (session lock).
  bool modifyvm_while_running = false;

  // The release that `version` names: "7.1.4" and "165100" for
  // "7.1.4r165100". A text without three numbers ("garbage") is an unknown
  // build: number() gives the text itself and it counts as the newest release.
  bool version_known() const;
  std::string number() const;
  std::string revision() const;  // "0" when the text names none
  // True when the release is `major.minor.build` or later (unknown: true).
  bool at_least(int major, int minor, int build) const;
  // Releases from 7.1 on dropped the "VM" from the pack's name.
  std::string extpack_name() const;
  // First line of a log of `product` ("VirtualBox VM", "VirtualBox XPCOM
  // Server"): "... 7.1.4 r165100 linux.amd64 (Oct 15 2024 18:04:07) release log".
  std::string log_banner(const std::string& product) const;
};

// The merged effect of every rule that fires for one call.
struct FaultAction {
  bool fired = false;
  bool replace = false;  // answer with the injected texts instead of running
  std::string out, err;
  bool has_exit = false;
  int exit_status = 0;
  double hang = 0;  // scaled seconds before answering
  // Written (the call's process id) as the call is held, so that a test
  // can act while it waits: relative to the home unless absolute.
  std::string hold_marker;
  std::string state;  // VM state to force on the VM the call names
  bool stuck = false;
  std::string powerup_fail;        // VERR_ marker of a failed power-up
  bool powerup_fail_late = false;  // startvm succeeds, the VM fails afterwards
  bool start_stuck = false;        // the VM never leaves "starting"
  bool no_pid = false;             // VBox.log without "Process ID:"
  int powerup_fail_after = 0;      // the VM fails at this state query after the start
  double abort_no_memory = -1;     // guest seconds until the host runs out of memory
  std::string prefix;              // warnings printed before the real output
};

struct FaultRule {
  std::string text;  // the whole line, the key of its counter
  std::string when;  // always, first, nth, from
  long count = 0;
  std::vector<std::string> words;
  std::vector<std::string> actions;
};

// Parses the rules file text; bad lines are skipped with a note in `errors`.
void parse_rules(const std::string& text, std::vector<FaultRule>& rules, HostSettings& settings,
                 std::string* errors = nullptr);
// True when every word of the rule appears among `args`, in order ("*"
// matches any call).
bool rule_matches(const FaultRule& rule, const std::vector<std::string>& args);
// Whether the rule fires on its `n`-th match (1-based).
bool rule_fires(const FaultRule& rule, long n);
// Adds one rule's actions to `action`; false on an unknown action word.
bool apply_actions(const std::vector<std::string>& actions, FaultAction& action);

// Reads the home's rules (and the rule lines in the environment variable
// GK_HV_EMU_RULES, after the file's), counts the matches of this call and returns what
// fires. Settings are filled in either way. `while_counting` runs under the
// same lock as the counting (the call log is written there), so the calls
// are counted in the order the call log lists them, concurrent calls too.
FaultAction match_faults(const std::string& home, const std::vector<std::string>& args,
                         HostSettings& settings,
                         const std::function<void()>& while_counting = nullptr);

}  // namespace emu

#endif  // EMULATOR_HYPERVISOR_FAULTS_H_
