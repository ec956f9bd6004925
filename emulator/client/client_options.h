// What one run of the client stand-in is asked to do: where the job comes
// from, where the slot goes, which program runs in it, the actions to take
// at given times and the init data settings. Filled from the command line
// and from an optional settings file.
#ifndef EMULATOR_CLIENT_CLIENT_OPTIONS_H_
#define EMULATOR_CLIENT_CLIENT_OPTIONS_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

enum class CLIENT_ACTION {
  SUSPEND,
  RESUME,
  QUIT,
  // <quit/> as the client sends when the user closes it, then the job
  // started again in its slot once it has exited: the user starting the
  // client again.
  QUIT_RESTART,
  ABORT,
  REREAD_APP_INFO,  // after applying `settings` to the init data, if any
  NETWORK_OFF,
  NETWORK_ON,
  STOP_HEARTBEATS,
  START_HEARTBEATS,
  KILL,    // kill -9 of the job process (a host crash), then a restart
  SIGNAL,  // a terminating signal to the job process (a host shutting down, Ctrl-C)
};

struct SCHEDULED_ACTION {
  double at = 0;  // seconds of the client's clock since the first start
  // Nonzero: due instead once the client has read this many status reports
  // of the job (all starts counted), i.e. once the job is surely running.
  int after_reports = 0;
  // 0 or more: due instead this many client seconds after the job first
  // told the client its VM's process id, i.e. once the VM surely runs.
  double after_vm = -1;
  // Not empty: due instead once this file exists (an event of the run, such
  // as the marker of a call the hypervisor stand-in holds).
  std::string after_file;
  CLIENT_ACTION kind = CLIENT_ACTION::SUSPEND;
  std::vector<std::pair<std::string, std::string>> settings;
  std::string text;  // as given, for the event lines
  int signal = 0;    // SIGNAL: which one
};

enum class DISPLAY_MODE { AUTO, LIVE, LINES, QUIET };

struct CLIENT_OPTIONS {
  std::string job_dir;
  std::string work_dir = "tavix-work";
  std::string program;  // empty: next to tavix-client, then PATH
  std::vector<std::string> program_args;
  std::string report_path;  // empty: <work>/report.json
  std::string outbox_dir;   // empty: <work>/outbox
  std::string project_name = "tavix_test_project";
  int slot = 0;
  int shm_key = -1;  // -1: the mapped file tavix_mmap_file; never 0 (IPC_PRIVATE)

  std::vector<SCHEDULED_ACTION> actions;  // sorted by time, stable

  int max_restarts = 10;
  double max_restart_delay = -1;  // < 0: no cap
  bool restart_on_crash = false;
  double timeout = 0;  // client seconds; 0: none

  int upload_status = 0;  // written into tavix_ufs_ files
  std::map<std::string, int> upload_status_by_name;

  // Init data fields by name, applied in order over the defaults.
  std::vector<std::pair<std::string, std::string>> init_settings;

  DISPLAY_MODE display = DISPLAY_MODE::AUTO;
  bool help = false;
};

// Parses "T:ACTION[:NAME=VALUE,...]" or "report=N:ACTION[:...]" (ACTION as
// in the usage text).
// Returns false with a message in error.
bool parse_scheduled_action(const std::string& text, SCHEDULED_ACTION& out, std::string& error);

// Applies one option by its long name (without "--"; '-' and '_' are the
// same) to opts. Init data field names are accepted too. False with a
// message in error for an unknown name or a bad value.
bool apply_client_option(const std::string& name, const std::string& value, CLIENT_OPTIONS& opts,
                         std::string& error);

// Reads "name = value" lines ('#' starts a comment line, blank lines are
// skipped) and applies them in order. False with "path:line: message", or
// "path: message" for a file that cannot be read or is larger than
// kMaxSettingsBytes.
constexpr size_t kMaxSettingsBytes = 1 << 20;
bool read_settings_file(const std::string& path, CLIENT_OPTIONS& opts, std::string& error);

// The command line: a --settings file is applied first wherever it stands,
// then the other options in order, so the command line wins. Everything
// after "--" is passed to the job program. False with a message.
bool parse_client_command_line(int argc, const char* const* argv, CLIENT_OPTIONS& opts,
                               std::string& error);

// The --help text, init data fields included.
std::string client_usage_text();

#endif  // EMULATOR_CLIENT_CLIENT_OPTIONS_H_
