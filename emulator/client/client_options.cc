/*
 * Turns the command line and an optional settings file into CLIENT_OPTIONS. Both sources end in
 * apply_client_option, which checks one name and value and stores it; the file goes first, so a
 * later value from the command line replaces it. Timed actions are parsed by
 * parse_scheduled_action, and init data fields are tried on a throwaway APP_INIT_DATA and kept as
 * text. Nothing here prints: a failure returns false with the message in error, and the options
 * may by then be partly filled.
 */
#include "emulator/client/client_options.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "emulator/client/init_data_settings.h"

namespace {

struct ACTION_NAME {
  const char* name;
  CLIENT_ACTION kind;
  int signal = 0;
};

// Names are spelled with underscores because the lookup compares them after underscored();
// quit-restart on the command line finds quit_restart. The three signal entries share one kind and
// differ in the third column, which is 0 for the others.
const ACTION_NAME kActions[] = {
    {"suspend", CLIENT_ACTION::SUSPEND},
    {"resume", CLIENT_ACTION::RESUME},
    {"quit", CLIENT_ACTION::QUIT},
    {"quit_restart", CLIENT_ACTION::QUIT_RESTART},
    {"abort", CLIENT_ACTION::ABORT},
    {"reread_app_info", CLIENT_ACTION::REREAD_APP_INFO},
    {"network_off", CLIENT_ACTION::NETWORK_OFF},
    {"network_on", CLIENT_ACTION::NETWORK_ON},
    {"stop_heartbeats", CLIENT_ACTION::STOP_HEARTBEATS},
    {"start_heartbeats", CLIENT_ACTION::START_HEARTBEATS},
    {"kill", CLIENT_ACTION::KILL},
    {"sigterm", CLIENT_ACTION::SIGNAL, SIGTERM},
    {"sigint", CLIENT_ACTION::SIGNAL, SIGINT},
    {"sighup", CLIENT_ACTION::SIGNAL, SIGHUP},
};

std::string underscored(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '_';
  }
  return s;
}

bool to_int(const std::string& v, int& out) {
  if (v.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 also takes hexadecimal and octal, so 0x10 is 16 and 010 is 8, which is handy for keys
  // of segments. The whole text must be used up, so "5x" fails, and the bounds matter where long
  // is wider than int.
  long x = strtol(v.c_str(), &end, 0);
  if (errno || *end || x < -2147483647L - 1 || x > 2147483647L) return false;
  out = static_cast<int>(x);
  return true;
}

bool to_seconds(const std::string& v, double& out) {
  if (v.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double x = strtod(v.c_str(), &end);
  // Negative numbers pass, so callers that need S >= 0 check it themselves. "inf" and "nan" are
  // refused, as strtod would accept them.
  if (errno || *end || !std::isfinite(x)) return false;
  out = x;
  return true;
}

bool to_flag(const std::string& v, bool& out) {
  // An empty value counts as true: that is what a flag given without a value arrives as, from the
  // command line or from a settings line with no '='.
  if (v == "1" || v == "true" || v == "yes" || v.empty()) {
    out = true;
  } else if (v == "0" || v == "false" || v == "no") {
    out = false;
  } else {
    return false;
  }
  return true;
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Options that take no value on the command line.
bool is_flag_option(const std::string& name) {
  return name == "restart_on_crash" || name == "help";
}

// Returns false so that a caller can set the message and fail in one return statement.
bool bad(std::string& error, const std::string& text) {
  error = text;
  return false;
}

}  // namespace

// Splits TIME:ACTION[:N=V,..] at its first two colons. For "report=3:quit-restart" the time part
// sets after_reports to 3 and leaves at 0, and the rest finds QUIT_RESTART. The result is built
// aside and out is assigned only at the end, so a bad text leaves out unchanged.
bool parse_scheduled_action(const std::string& text, SCHEDULED_ACTION& out, std::string& error) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return bad(error, "action '" + text + "' needs TIME:ACTION");
  double at = 0;
  int after_reports = 0;
  // -1 stands for no VM condition, because vm+0 is a valid one; for after_reports 0 can mean none,
  // as counts start at 1.
  double after_vm = -1;
  const std::string when = text.substr(0, colon);
  std::string after_file;
  const std::string kReports = "report=";
  const std::string kVm = "vm+";
  const std::string kFile = "file=";
  // The three prefixes are tried before the plain number, which takes whatever is left. At most
  // one of the four forms is set.
  if (when.compare(0, kFile.size(), kFile) == 0) {
    after_file = when.substr(kFile.size());
    if (after_file.empty()) return bad(error, "no file in action '" + text + "' (file=PATH)");
  } else if (when.compare(0, kVm.size(), kVm) == 0) {
    if (!to_seconds(when.substr(kVm.size()), after_vm) || after_vm < 0)
      return bad(error, "bad time in action '" + text + "' (vm+S, S >= 0)");
  } else if (when.compare(0, kReports.size(), kReports) == 0) {
    if (!to_int(when.substr(kReports.size()), after_reports) || after_reports < 1)
      return bad(error, "bad report count in action '" + text + "' (report=N, N >= 1)");
  } else if (!to_seconds(when, at) || at < 0) {
    return bad(error, "bad time in action '" + text + "'");
  }
  std::string rest = text.substr(colon + 1);
  std::string args;
  size_t colon2 = rest.find(':');
  // Only the first colon of the rest separates the settings, so a value may contain further
  // colons.
  if (colon2 != std::string::npos) {
    args = rest.substr(colon2 + 1);
    rest = rest.substr(0, colon2);
  }
  const std::string name = underscored(rest);
  const ACTION_NAME* found = nullptr;
  for (const ACTION_NAME& a : kActions) {
    if (name == a.name) found = &a;
  }
  if (!found) return bad(error, "unknown action in '" + text + "'");
  SCHEDULED_ACTION result;
  result.at = at;
  result.after_reports = after_reports;
  result.after_vm = after_vm;
  result.after_file = after_file;
  result.kind = found->kind;
  result.text = text;
  result.signal = found->signal;
  // A trailing colon with nothing after it, as in "quit:", counts as no settings and is accepted.
  if (!args.empty()) {
    if (found->kind != CLIENT_ACTION::REREAD_APP_INFO)
      return bad(error, "only reread_app_info takes settings: '" + text + "'");
    std::stringstream ss(args);
    std::string item;
    APP_INIT_DATA probe;  // checks the values now rather than mid-run
    // Commas separate the settings, so a value cannot contain one. Each item is split at its first
    // '=', which leaves later ones in the value.
    while (std::getline(ss, item, ',')) {
      size_t eq = item.find('=');
      if (eq == std::string::npos) return bad(error, "setting '" + item + "' needs NAME=VALUE");
      std::string key = underscored(item.substr(0, eq));
      std::string value = item.substr(eq + 1);
      if (!apply_init_setting(probe, key, value, error)) return false;
      result.settings.emplace_back(key, value);
    }
  }
  out = result;
  return true;
}

// Applies one option, from either source. Most branches only set ok and share the message at the
// end; those with a message of their own return at once. A number can be stored before its range
// check fails (slot -1 is), so the options must not be used after a false.
bool apply_client_option(const std::string& raw_name, const std::string& value, CLIENT_OPTIONS& o,
                         std::string& error) {
  const std::string name = underscored(raw_name);
  bool ok = true;
  if (name == "job") {
    o.job_dir = value;
  } else if (name == "work") {
    o.work_dir = value;
  } else if (name == "program") {
    o.program = value;
  } else if (name == "report") {
    o.report_path = value;
  } else if (name == "outbox") {
    o.outbox_dir = value;
  } else if (name == "project") {
    // The name is to be one directory, so separators and the two dot names are refused. It is
    // stored only near the end, once it has passed.
    ok = !value.empty() && value.find('/') == std::string::npos && value != "." && value != "..";
  } else if (name == "slot") {
    ok = to_int(value, o.slot) && o.slot >= 0;
  } else if (name == "shm_key") {
    ok = to_int(value, o.shm_key);
    if (ok && o.shm_key == 0)
      return bad(error,
                 "--shm-key 0 is IPC_PRIVATE: every run would leave a new segment that the "
                 "job cannot find by key; give another key, or -1 for the mapped file");
  } else if (name == "at") {
    SCHEDULED_ACTION a;
    if (!parse_scheduled_action(value, a, error)) return false;
    o.actions.push_back(a);
    // Sorted by time after each addition; being stable, the sort keeps actions of equal time in
    // the order given. Those waiting for a report, the VM or a file have at 0 and so come before
    // later times.
    std::stable_sort(
        o.actions.begin(), o.actions.end(),
        [](const SCHEDULED_ACTION& x, const SCHEDULED_ACTION& y) { return x.at < y.at; });
  } else if (name == "max_restarts") {
    ok = to_int(value, o.max_restarts) && o.max_restarts >= 0;
  } else if (name == "max_restart_delay") {
    ok = to_seconds(value, o.max_restart_delay) && o.max_restart_delay >= 0;
  } else if (name == "restart_on_crash") {
    ok = to_flag(value, o.restart_on_crash);
  } else if (name == "timeout") {
    ok = to_seconds(value, o.timeout) && o.timeout >= 0;
  } else if (name == "upload_status") {
    // The last '=' splits name from code, so a name may contain one: "a=b=-5" stores -5 for "a=b".
    // An empty name fails through eq > 0, and a bare number sets the status that is not tied to a
    // name.
    size_t eq = value.rfind('=');
    int code = 0;
    if (eq == std::string::npos) {
      ok = to_int(value, o.upload_status);
    } else {
      ok = eq > 0 && to_int(value.substr(eq + 1), code);
      if (ok) o.upload_status_by_name[value.substr(0, eq)] = code;
    }
  } else if (name == "display") {
    if (value == "auto")
      o.display = DISPLAY_MODE::AUTO;
    else if (value == "live")
      o.display = DISPLAY_MODE::LIVE;
    else if (value == "lines")
      o.display = DISPLAY_MODE::LINES;
    else if (value == "quiet")
      o.display = DISPLAY_MODE::QUIET;
    else
      ok = false;
  } else if (name == "arg") {
    // One word as it is, blanks included, whereas args below splits at white space and knows no
    // quoting.
    o.program_args.push_back(value);
  } else if (name == "args") {
    std::stringstream ss(value);
    std::string word;
    while (ss >> word) o.program_args.push_back(word);
  } else if (name == "help") {
    ok = to_flag(value, o.help);
  } else if (is_init_setting(name)) {
    // The probe is dropped again; it only shows a bad value now. The text is kept in the order
    // given, so a field set twice is in the list twice.
    APP_INIT_DATA probe;
    if (!apply_init_setting(probe, name, value, error)) return false;
    o.init_settings.emplace_back(name, value);
  } else {
    return bad(error, "unknown option '" + raw_name + "'");
  }
  if (ok && name == "project") o.project_name = value;
  if (!ok) return bad(error, "bad value '" + value + "' for " + raw_name);
  return true;
}

bool read_settings_file(const std::string& path, CLIENT_OPTIONS& opts, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return bad(error, path + ": cannot open settings file");
  // Bounded: a device or a huge file must not be read for ever.
  std::string text(kMaxSettingsBytes + 1, '\0');
  // One byte more than allowed is asked for, so that a file of exactly the limit can be told from
  // a larger one. A shorter file ends the read early, which sets eof and fail but not bad, and
  // gcount() gives its length.
  file.read(&text[0], static_cast<std::streamsize>(text.size()));
  if (file.bad()) return bad(error, path + ": cannot read settings file");
  text.resize(static_cast<size_t>(file.gcount()));
  if (text.size() > kMaxSettingsBytes)
    return bad(error, path + ": settings file larger than " + std::to_string(kMaxSettingsBytes) +
                          " bytes");
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines are counted too, so that the number in a message is the line in the
    // file.
    ++number;
    std::string t = trimmed(line);
    // '#' starts a comment only at the beginning of a line; later in a line it is part of the
    // value.
    if (t.empty() || t[0] == '#') continue;
    size_t eq = t.find('=');
    std::string name = trimmed(eq == std::string::npos ? t : t.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : trimmed(t.substr(eq + 1));
    // Set beforehand for a settings line, where the test below stops before apply_client_option
    // could give a reason. For other names that call replaces it on failure.
    std::string why = "settings files do not nest";
    if (underscored(name) != "settings" && apply_client_option(name, value, opts, why)) continue;
    error = path + ":" + std::to_string(number) + ": " + why;
    return false;
  }
  return true;
}

bool parse_client_command_line(int argc, const char* const* argv, CLIENT_OPTIONS& opts,
                               std::string& error) {
  // The settings file first, so that the command line overrides it.
  for (int i = 1; i < argc; ++i) {
    // What follows belongs to the job program, even a word that reads --settings.
    if (strcmp(argv[i], "--") == 0) break;
    if (strcmp(argv[i], "--settings") == 0) {
      if (i + 1 >= argc) return bad(error, "--settings needs a file");
      if (!read_settings_file(argv[i + 1], opts, error)) return false;
      ++i;
    }
  }
  // Second pass, over the rest. Single values replace those of the file, but at, arg and args add
  // to them: an action in the file and one given here both run.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      for (++i; i < argc; ++i) opts.program_args.push_back(argv[i]);
      break;
    }
    if (arg == "-h") arg = "--help";
    if (arg.compare(0, 2, "--") != 0 || arg.size() == 2)
      return bad(error, "unexpected argument '" + arg +
                            "' (job program "
                            "arguments go after --)");
    std::string name = arg.substr(2);
    std::string value;
    size_t eq = name.find('=');
    // Both --slot=3 and --slot 3 work. A flag takes no following word, so it can be turned off
    // only as --restart-on-crash=no.
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (!is_flag_option(underscored(name))) {
      if (i + 1 >= argc) return bad(error, arg + " needs a value");
      // The next word is taken even if it starts with a dash, which --shm-key -1 needs.
      value = argv[++i];
    }
    if (underscored(name) == "settings") continue;  // applied above
    if (!apply_client_option(name, value, opts, error)) {
      // Only here is it known that the name was typed with dashes; the same error from a settings
      // file keeps the bare name.
      if (error.compare(0, 14, "unknown option") == 0) error = "unknown option '--" + name + "'";
      return false;
    }
  }
  return true;
}

// The init data names come from init_setting_names_text(), but the options, actions and bracketed
// defaults are plain text, to be changed by hand along with apply_client_option and kActions.
std::string client_usage_text() {
  return std::string(
             "Usage: tavix-client --job DIR [options] [-- job program "
             "arguments]\n"
             "\n"
             "Runs the job of DIR in a fresh slot the way the TAVIX client "
             "does: writes\n"
             "init_data.xml, creates the shared segment, starts the job "
             "program, sends\n"
             "heartbeats and scheduled control messages, serves trickles "
             "and uploads and\n"
             "restarts after a temporary exit. Exit status 0 when the job "
             "finished with 0.\n"
             "\n"
             "Options (also NAME = VALUE lines of a settings file):\n"
             "  --job DIR              job directory (vbox_job.xml and "
             "the job's files)\n"
             "  --work DIR             work directory [tavix-work]; slots "
             "in DIR/slots/N,\n"
             "                         projects in DIR/projects\n"
             "  --slot N               slot number [0]\n"
             "  --project NAME         project directory name [tavix_test_project]\n"
             "  --program PATH         job program [guestkeeper next to "
             "tavix-client, then PATH]\n"
             "  --arg WORD             one job program argument (repeatable); "
             "--args WORDS splits\n"
             "  --settings FILE        settings file, applied before the "
             "command line\n"
             "  --report FILE          JSON report [WORK/report.json]\n"
             "  --outbox DIR           trickles and uploads go here "
             "[WORK/outbox]\n"
             "  --shm-key KEY          System V segment with this key, not 0 "
             "[-1: tavix_mmap_file]\n"
             "  --at T:ACTION[:N=V,..] at T seconds of the client's clock: "
             "suspend, resume,\n"
             "                         quit, quit-restart (quit, then start the job\n"
             "                         again), abort, reread_app_info (with "
             "init data settings\n"
             "                         N=V applied first), network-off, "
             "network-on,\n"
             "                         stop-heartbeats, start-heartbeats, "
             "kill (kill -9 and\n"
             "                         restart), sigterm, sigint, sighup (the\n"
             "                         signal to the job). Repeatable. T may be report=N:\n"
             "                         once N status reports of the job were "
             "read;\n"
             "                         vm+S: S seconds after the VM's process id "
             "came;\n"
             "                         file=PATH: once PATH exists (no ':' in "
             "it).\n"
             "  --max-restarts N       restarts allowed [10]\n"
             "  --max-restart-delay S  cap on a temporary exit's delay "
             "[no cap]\n"
             "  --restart-on-crash     restart after an exit without marker "
             "file\n"
             "  --timeout S            kill the job and stop after S "
             "seconds [none]\n"
             "  --upload-status [NAME=]CODE  status written for uploads [0]\n"
             "  --display MODE         auto, live, lines or quiet [auto]\n"
             "  --help                 this text\n"
             "\n"
             "Init data fields, each set with --NAME VALUE (client_version "
             "as 8.0.2):\n") +
         init_setting_names_text() +
         "\n"
         "GUESTKEEPER_TIME_SCALE=K runs the client's clock K times faster, as "
         "it does for\n"
         "guestkeeper. Heartbeat checking by time needs --client-pid 0 (with "
         "a process\n"
         "id the job watches the process instead).\n";
}
