/*
 * Turns argv into KIT_OPTIONS in one pass, then checks the command against a table of argument
 * counts. The pass stores option values at once and collects everything else as positional words;
 * the first of these is the command, the rest its arguments. Because the command is looked at only
 * after the loop, an option error is reported before an unknown command or a wrong count. The
 * values of the command's own arguments are not examined here.
 */
#include "guest/kit_options.h"

#include <stdlib.h>
#include <string.h>

#include <map>

// The defaults quoted here, such as /mnt/shared and /dev/fd0, are set by the initializers in
// KIT_OPTIONS; change both together.
const char KIT_USAGE[] =
    "usage: guestkeeper-guest [OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "Runs inside the VM of a guestkeeper job and writes the files guestkeeper\n"
    "reads from the shared folder, each through a temporary name, synced and\n"
    "renamed, so guestkeeper never reads half a file.\n"
    "\n"
    "Commands:\n"
    "  init-data [-o FILE] [--device DEV] [--timeout S]\n"
    "      wait for the init data guestkeeper sends over the floppy channel and\n"
    "      write it to FILE (default: standard output); default time-out 300 s\n"
    "  progress FRACTION         the fraction done, 0 to 1\n"
    "  trickle VARIETY FILE|-    send FILE (- : standard input) as a trickle\n"
    "      message; waits until guestkeeper took the previous one of VARIETY\n"
    "  upload NAME FILE          hand FILE to guestkeeper as the upload NAME\n"
    "  finish STATUS [MESSAGE|-] [--notice]\n"
    "      end the job with STATUS (MESSAGE - : read from standard input)\n"
    "  temporary-exit DELAY [MESSAGE|-] [--notice]\n"
    "      ask to be restarted in DELAY seconds; returns only once the VM was\n"
    "      resumed from guestkeeper's snapshot (a new start sends the init\n"
    "      data again), so the job script simply goes on\n"
    "  mount-shared [DIR]        mount the shared folder (9p over virtio, or\n"
    "      VirtualBox's vboxsf) at DIR (default: the --shared directory)\n"
    "  umount-shared [DIR]       unmount it\n"
    "\n"
    "Options:\n"
    "  --shared DIR          the shared folder's mount point (default /mnt/shared)\n"
    "  --transient           mount the shared folder for each write, unmount after\n"
    "  --job FILE            take the file names from this vbox_job.xml (default:\n"
    "                        vbox_job.xml in the shared folder, when it is there)\n"
    "  --completion-file N, --temporary-exit-file N, --progress-file N,\n"
    "  --trickle-file N (repeatable), --upload-file N (repeatable)\n"
    "                        the names when there is no job file\n"
    "  --device DEV          the floppy channel (default /dev/fd0)\n"
    "  --timeout S           init-data, trickle: give up after S seconds (0: never)\n"
    "  --notice              finish, temporary-exit: show the message as a notice\n"
    "  --help                this text\n"
    "\n"
    "A file name the job file does not define is an error. Exit status: 0 done,\n"
    "1 failed (the reason on standard error), 2 wrong command line.\n";

namespace {

// Both bounds are inclusive and count the words after the command: finish with {1, 2} takes a
// status and at most one message.
struct COMMAND_SHAPE {
  size_t min_args;
  size_t max_args;
};

// A command without a row here is refused as unknown, so a new command needs one. The map is built
// on the first call and then shared, which keeps the iterator from find() comparable with end() of
// a later call.
const std::map<std::string, COMMAND_SHAPE>& command_shapes() {
  static const std::map<std::string, COMMAND_SHAPE> shapes = {
      {"init-data", {0, 0}},    {"progress", {1, 1}},      {"trickle", {2, 2}},
      {"upload", {2, 2}},       {"finish", {1, 2}},        {"temporary-exit", {1, 2}},
      {"mount-shared", {0, 1}}, {"umount-shared", {0, 1}},
  };
  return shapes;
}

// The whole text must be a number: "2.5" passes, "5s" stops at the s and fails. Empty text needs
// its own test, since strtod then leaves end at the terminating zero as if all had been read. The
// range test also refuses "nan" and "inf". The out value is overwritten even when the result is
// false.
bool parse_seconds(const std::string& text, double& out) {
  char* end = nullptr;
  out = strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0' && out >= 0 && out < 1e9;
}

}  // namespace

bool parse_kit_options(int argc, const char* const* argv, KIT_OPTIONS& options,
                       std::string& error) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    // Ends the parse at once with no command set, so a caller must look at options.help before
    // options.command. An error earlier on the line still wins.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return true;
    }
    if (arg == "--transient") {
      options.transient = true;
      continue;
    }
    if (arg == "--notice") {
      options.notice = true;
      continue;
    }
    // Only a leading "--" or exactly "-o" makes an option. A lone "-" (standard input) and a word
    // such as "-1" therefore stay positional.
    if (arg.rfind("--", 0) != 0 && arg != "-o") {
      positional.push_back(arg);
      continue;
    }
    std::string name = arg, value;
    size_t eq = arg.find('=');
    // The split is at the first '=', so "--job=a=b" gives the value "a=b".
    if (eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      // The next word is taken whatever it looks like, and the increment keeps the loop from
      // reading it again as an option or a positional word.
      value = argv[++i];
    } else {
      error = "option " + arg + " needs a value";
      return false;
    }
    if (name == "--shared") {
      options.shared_dir = value;
      options.shared_dir_given = true;
    } else if (name == "--job") {
      options.job_file = value;
    } else if (name == "--completion-file") {
      options.completion_file = value;
    } else if (name == "--temporary-exit-file") {
      options.temporary_exit_file = value;
    } else if (name == "--progress-file") {
      options.progress_file = value;
    } else if (name == "--trickle-file") {
      options.trickle_files.push_back(value);
    } else if (name == "--upload-file") {
      options.upload_files.push_back(value);
    } else if (name == "--device") {
      options.device = value;
    } else if (name == "-o" || name == "--output") {
      options.output = value;
    } else if (name == "--timeout") {
      if (!parse_seconds(value, options.timeout)) {
        error = "--timeout needs a number of seconds, not '" + value + "'";
        return false;
      }
    } else {
      error = "unknown option " + name;
      return false;
    }
    // Tested after the chain, so an unknown name is reported as unknown even with an empty value.
    // The empty value has already been stored by then: options are not fit for use after a false
    // return.
    if (value.empty()) {
      error = "option " + name + " needs a value";
      return false;
    }
  }
  if (positional.empty()) {
    error = "no command given";
    return false;
  }
  options.command = positional[0];
  options.args.assign(positional.begin() + 1, positional.end());
  auto shape = command_shapes().find(options.command);
  if (shape == command_shapes().end()) {
    error = "unknown command '" + options.command + "'";
    return false;
  }
  if (options.args.size() < shape->second.min_args ||
      options.args.size() > shape->second.max_args) {
    error = "wrong number of arguments for " + options.command;
    return false;
  }
  return true;
}
