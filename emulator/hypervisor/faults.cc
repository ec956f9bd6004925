/*
 * Decides which injected faults apply to one call of the tool. The rules come from a text in the
 * hypervisor home plus an environment variable; parsing splits them into settings, which change
 * the reported host, and fault rules, which pair argument words with actions. For each call
 * match_faults raises the counter of every matching rule, lets the count decide whether the rule
 * fires, and merges the actions of those that do into one FaultAction. The counters live in a file
 * in the home, so they carry over from one process to the next, and a lock file guards them.
 */
#include "emulator/hypervisor/faults.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <map>

#include "emulator/hypervisor/emu_util.h"
#include "emulator/hypervisor/vbox_errors.h"

namespace emu {

namespace {

std::string kernel_release() {
  struct utsname u;
  if (uname(&u) != 0) return "unknown";
  return u.release;
}

// The Linux wrapper script's warning, printed before the real output.
std::string module_warning(const std::string& what) {
  return "WARNING: The " + what +
         " not loaded. Either there is no module\n"
         "         available for the current kernel (" +
         kernel_release() +
         ") or it failed to\n"
         "         load. Please recompile the kernel module and install it by\n"
         "\n"
         "           sudo /sbin/vboxconfig\n"
         "\n"
         "         You will not be able to start VMs until this problem is fixed.\n";
}

// Formats the failure through Reply, so it looks like the tool's own errors, and appends only the
// error text to `a`. An empty `text` selects the default message of the code.
void injected_error(uint32_t code, const std::string& text, FaultAction& a) {
  Reply r;
  if (code == kServerExecFailure || code == 0x80040154) {
    // The service cannot be reached: the tool fails before any command runs.
    r.plain_error("Failed to create the VirtualBox object!");
    char hex[16];
    snprintf(hex, sizeof(hex), "0x%08x", code);
    r.plain_error("Code " + code_name(code) + " (" + hex + ") - " +
                  (text.empty() ? default_message(code) : text) + " (extended info not available)");
    r.plain_error("Most likely, the VirtualBox COM server is not running or failed to start.");
  } else {
    r.error(text.empty() ? default_message(code) : text, code, "MachineWrap", "IMachine");
  }
  a.err += r.err;
}

// Needs three dotted numbers at the start, otherwise returns false and leaves `revision`
// untouched. For "7.1.4r165" it yields 7, 1, 4 and revision "165"; without an r after the third
// number the revision is "0".
bool version_numbers(const std::string& text, int v[3], std::string* revision) {
  int n = 0;
  // %n stores how many characters were read and is not counted in the result, so success is still
  // 3. The search for the r starts at that offset.
  if (sscanf(text.c_str(), "%d.%d.%d%n", &v[0], &v[1], &v[2], &n) != 3) return false;
  if (revision) {
    size_t r = text.find('r', static_cast<size_t>(n));
    *revision = "0";
    if (r != std::string::npos && r + 1 < text.size())
      *revision = std::to_string(atol(text.c_str() + r + 1));
  }
  return true;
}

}  // namespace

bool HostSettings::version_known() const {
  int v[3];
  return version_numbers(version, v, nullptr);
}

std::string HostSettings::number() const {
  int v[3];
  // A version that does not parse is handed back as written, so a test can have an arbitrary text
  // reported.
  if (!version_numbers(version, v, nullptr)) return version;
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

std::string HostSettings::revision() const {
  int v[3];
  std::string r = "0";
  version_numbers(version, v, &r);
  return r;
}

bool HostSettings::at_least(int major, int minor, int build) const {
  int v[3];
  // An unreadable version counts as new enough for every check. Otherwise the first differing
  // number decides: 7.0.20 against 7.1.0 fails on the minor number, and the build is not looked
  // at.
  if (!version_numbers(version, v, nullptr)) return true;
  if (v[0] != major) return v[0] > major;
  if (v[1] != minor) return v[1] > minor;
  return v[2] >= build;
}

std::string HostSettings::extpack_name() const {
  return at_least(7, 1, 0) ? "Oracle VirtualBox Extension Pack"
                           : "Oracle VM VirtualBox Extension Pack";
}

std::string HostSettings::log_banner(const std::string& product) const {
  return product + " " + number() + " r" + revision() +
         " linux.amd64 (Oct 15 2024 18:04:07) release log";
}

// Appends to `rules` and overwrites `settings` as lines are read, so the last "set" of a key wins.
// A bad line is reported when `errors` is given, then skipped; the remaining lines still count.
void parse_rules(const std::string& text, std::vector<FaultRule>& rules, HostSettings& settings,
                 std::string* errors) {
  auto bad = [&](const std::string& line) {
    if (errors) *errors += "bad rule: " + line + "\n";
  };
  for (const auto& raw : split(text, '\n')) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> w = split_words(line);
    // A "set" line with too few words falls through and is reported as bad below, since "set" is
    // no valid condition. The trimmed line is not empty, so w[0] exists.
    if (w[0] == "set" && w.size() >= 3) {
      const std::string& k = w[1];
      const std::string& v = w[2];
      if (k == "version")
        settings.version = v;
      else if (k == "additions-iso")
        settings.additions_iso = v;
      else if (k == "extpack")
        settings.extpack = v == "yes";
      else if (k == "processors")
        settings.processors = atoi(v.c_str());
      else if (k == "modifyvm-while-running")
        settings.modifyvm_while_running = v == "allow";
      else
        bad(line);
      continue;
    }
    FaultRule r;
    // The whole line serves as the key of the rule's counter in match_faults, so changing any part
    // of it starts a new count.
    r.text = line;
    r.when = w[0];
    // Index of the first argument word: 1 after "always", 2 after a condition with a number. "nth
    // 2 startvm box => exit 1" gives count 2, words startvm and box, and actions exit and 1.
    size_t i = 1;
    if (r.when == "first" || r.when == "nth" || r.when == "from") {
      if (w.size() < 2 || atol(w[1].c_str()) <= 0) {
        bad(line);
        continue;
      }
      r.count = atol(w[1].c_str());
      i = 2;
    } else if (r.when != "always") {
      bad(line);
      continue;
    }
    bool arrow = false;
    for (; i < w.size(); ++i) {
      // Only the first arrow divides the line; a later one lands among the actions.
      if (!arrow && w[i] == "=>") {
        arrow = true;
        continue;
      }
      (arrow ? r.actions : r.words).push_back(w[i]);
    }
    // The actions are tried on a throwaway object, so faulty ones are refused here and
    // match_faults can apply them later without checking the result.
    FaultAction probe;
    if (!arrow || r.words.empty() || !apply_actions(r.actions, probe)) {
      bad(line);
      continue;
    }
    rules.push_back(r);
  }
}

// The words must appear in the arguments in the same order, but others may stand between them:
// "startvm box" matches startvm --type headless box. Each word must equal a whole argument. A lone
// "*" matches every call.
bool rule_matches(const FaultRule& rule, const std::vector<std::string>& args) {
  if (rule.words.size() == 1 && rule.words[0] == "*") return true;
  size_t j = 0;
  for (const auto& a : args) {
    if (j < rule.words.size() && a == rule.words[j]) ++j;
  }
  return j == rule.words.size();
}

// `n` counts matching calls from 1 and includes the current one. With count 2, "first" fires on
// calls 1 and 2, "nth" on call 2 only, and "from" on call 2 and after.
bool rule_fires(const FaultRule& rule, long n) {
  if (rule.when == "always") return true;
  if (rule.when == "first") return n <= rule.count;
  if (rule.when == "nth") return n == rule.count;
  return n >= rule.count;  // from
}

// Reads the words from left to right and adds their effect to `a`. False means an unknown word, a
// missing argument or a bad value, and `a` may then be partly filled.
bool apply_actions(const std::vector<std::string>& w, FaultAction& a) {
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string& k = w[i];
    // A keyword without its argument fails its own test and drops through to the final else, which
    // rejects the rule.
    bool has_arg = i + 1 < w.size();
    if (k == "stdout" && has_arg) {
      a.out += w[++i], a.replace = true;
    } else if (k == "stderr" && has_arg) {
      a.err += w[++i], a.replace = true;
    } else if (k == "error" && has_arg) {
      uint32_t code = 0;
      if (!parse_code(w[++i], code)) return false;
      std::string text;
      // An optional message follows unless the next word is an action.
      static const char* kWords[] = {"stdout",
                                     "stderr",
                                     "error",
                                     "exit",
                                     "silent",
                                     "hang",
                                     "hold",
                                     "pass",
                                     "state",
                                     "stuck",
                                     "powerup-fail",
                                     "powerup-fail-late",
                                     "powerup-fail-after",
                                     "abort-no-memory",
                                     "start-stuck",
                                     "no-pid",
                                     "warn-vboxdrv",
                                     "warn-modules",
                                     "warn-compiled"};
      // An action added to this function must be listed in kWords as well, or it would be
      // swallowed as the message of an error before it. Quoting a message that equals an action
      // word does not help, as split_words has already removed the quotes.
      if (i + 1 < w.size()) {
        bool is_action = false;
        for (const char* kw : kWords) is_action = is_action || w[i + 1] == kw;
        if (!is_action) text = w[++i];
      }
      injected_error(code, text, a);
      a.replace = true;
      // Status 1 is only the default of an error: an "exit" before it is kept, and one after it
      // overwrites the 1.
      if (!a.has_exit) a.exit_status = 1;
    } else if (k == "exit" && has_arg) {
      a.has_exit = true, a.exit_status = atoi(w[++i].c_str());
    } else if (k == "silent") {
      a.replace = true;
    } else if (k == "hang" && has_arg) {
      a.hang += atof(w[++i].c_str());
    } else if (k == "hold" && i + 2 < w.size()) {
      a.hold_marker = w[++i];
      char* end = nullptr;
      double seconds = strtod(w[++i].c_str(), &end);
      // The number must be read to its end, so "2s" is refused. The seconds are added to any
      // "hang" of the same rule.
      if (a.hold_marker.empty() || !end || *end || seconds < 0) return false;
      a.hang += seconds;
    } else if (k == "pass") {
      // Position matters: "stdout x pass" keeps the text but clears the replacement, while "pass
      // stdout x" sets it again.
      a.replace = false;
    } else if (k == "state" && has_arg) {
      a.state = w[++i];
    } else if (k == "stuck") {
      a.stuck = true;
    } else if ((k == "powerup-fail" || k == "powerup-fail-late") && has_arg) {
      a.powerup_fail = w[++i];
      // Both spellings share the message field, so the last one in the rule decides the message
      // and whether the failure is late.
      a.powerup_fail_late = k == "powerup-fail-late";
    } else if (k == "powerup-fail-after" && i + 2 < w.size()) {
      a.powerup_fail_after = atoi(w[++i].c_str());
      a.powerup_fail = w[++i];
      a.powerup_fail_late = false;
      if (a.powerup_fail_after < 1) return false;
    } else if (k == "abort-no-memory" && has_arg) {
      char* end = nullptr;
      a.abort_no_memory = strtod(w[++i].c_str(), &end);
      // Negative values are refused because the merge in match_faults reads them as not set.
      if (!end || *end || a.abort_no_memory < 0) return false;
    } else if (k == "start-stuck") {
      a.start_stuck = true;
    } else if (k == "no-pid") {
      a.no_pid = true;
    } else if (k == "warn-vboxdrv") {
      // Warnings go to `prefix` and leave `replace` alone, so they can be combined with any other
      // action.
      a.prefix += module_warning("vboxdrv kernel module is");
    } else if (k == "warn-modules") {
      a.prefix += module_warning("VirtualBox kernel modules are");
    } else if (k == "warn-compiled") {
      a.prefix += "Warning: program compiled against libxml 212 using older 209\n";
    } else {
      return false;
    }
  }
  return true;
}

// `settings` is updated even when no rule matches. `while_counting`, when given, runs exactly
// once, with or without rules, before the counters are read.
FaultAction match_faults(const std::string& home, const std::vector<std::string>& args,
                         HostSettings& settings, const std::function<void()>& while_counting) {
  FaultAction result;
  std::string text;
  // A missing file leaves `text` empty, which simply means no rules.
  read_file(home + "/emu-faults.txt", text);
  // The newline keeps the first environment rule apart from a last file line that lacks one.
  // Coming second, the environment also wins over a "set" in the file.
  if (const char* env = getenv("GK_HV_EMU_RULES")) text += std::string("\n") + env;
  std::vector<FaultRule> rules;
  parse_rules(text, rules, settings);
  if (rules.empty() && !while_counting) return result;

  // The counters are shared by concurrent calls, so they change under a lock
  // of their own (the registry lock may be held by a hanging call). "nth K
  // *" then means the K-th line of the call log.
  int fd = open((home + "/emu-faults.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    // A signal can interrupt the wait for the lock, so EINTR tries again.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // Runs inside the lock, so that the order of the callback's work matches the order in which
  // calls are counted.
  if (while_counting) while_counting();
  if (rules.empty()) {
    if (fd >= 0) close(fd);
    return result;
  }
  std::map<std::string, long> counts;
  std::string ctext;
  if (read_file(home + "/emu-faults.count", ctext)) {
    for (const auto& line : split(ctext, '\n')) {
      size_t tab = line.find('\t');
      // Each line holds the count, a tab and the escaped rule text, such as "3", tab, "nth 3 *".
      // Tabs inside the rule are stored as \t, so the first real tab is the divider.
      if (tab != std::string::npos) counts[unescape(line.substr(tab + 1))] = atol(line.c_str());
    }
  }
  bool changed = false;
  // A rule's own "pass" only undoes its own replacement.
  for (const auto& r : rules) {
    if (!rule_matches(r, args)) continue;
    // A matching call counts even when the rule does not fire, otherwise "nth 2" would never get
    // past 1. A new key starts at 0 and becomes 1 here.
    long n = ++counts[r.text];
    changed = true;
    if (!rule_fires(r, n)) continue;
    FaultAction one;
    apply_actions(r.actions, one);
    result.fired = true;
    result.replace = result.replace || one.replace;
    result.out += one.out;
    result.err += one.err;
    // An explicit "exit" beats the default status of a replacement, whatever the order of the
    // rules: "exit 3" in one and "error" in another give 3. Among several explicit ones the last
    // wins.
    if (one.has_exit)
      result.has_exit = true, result.exit_status = one.exit_status;
    else if (one.replace && !result.has_exit)
      result.exit_status = one.exit_status;
    // Waiting times of all fired rules add up, whereas for the marker and the state the last rule
    // that names one wins.
    result.hang += one.hang;
    if (!one.hold_marker.empty()) result.hold_marker = one.hold_marker;
    if (!one.state.empty()) result.state = one.state;
    result.stuck = result.stuck || one.stuck;
    // The three fields are taken over together, so the message of one rule is not mixed with the
    // timing of another.
    if (!one.powerup_fail.empty()) {
      result.powerup_fail = one.powerup_fail;
      result.powerup_fail_late = one.powerup_fail_late;
      result.powerup_fail_after = one.powerup_fail_after;
    }
    if (one.abort_no_memory >= 0) result.abort_no_memory = one.abort_no_memory;
    result.start_stuck = result.start_stuck || one.start_stuck;
    result.no_pid = result.no_pid || one.no_pid;
    result.prefix += one.prefix;
  }
  if (changed) {
    std::string out;
    // The whole map is written back, so counts of rules that did not match this call are
    // preserved.
    for (const auto& c : counts) out += std::to_string(c.second) + "\t" + escape(c.first) + "\n";
    write_file_atomic(home + "/emu-faults.count", out);
  }
  // Closing the descriptor releases the lock, so it has to come after the counters are written;
  // otherwise another call could read the old counts.
  if (fd >= 0) close(fd);
  return result;
}

}  // namespace emu
