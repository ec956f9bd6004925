/*
 * Carries out one command of the guest tool and turns its outcome into an exit status, with the
 * reason for a failure on stderr. Commands that leave a file for guestkeeper check their arguments
 * first, then go through with_share(), which provides the mounted folder and the file names to a
 * callback that does the writing. init-data and temporary-exit also use the floppy channel, whose
 * host flag tells them that a message has arrived. The two mount commands bypass with_share(),
 * which insists on a folder that is already usable.
 */
#include "guest/kit_commands.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>

#include "guest/guest_channel.h"
#include "guest/kit_names.h"
#include "guest/shared_mount.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/log_text.h"
#include "lib/replace_file.h"

namespace {

constexpr double kInitDataTimeout = 300;
constexpr double kWaitPollSeconds = 1;

int fail(const std::string& why) {
  fprintf(stderr, "guestkeeper-guest: %s\n", why.c_str());
  return KIT_FAILED;
}

int usage(const std::string& why) {
  fprintf(stderr, "guestkeeper-guest: %s (see --help)\n", why.c_str());
  return KIT_USAGE_ERROR;
}

// Takes the whole string or nothing: "12x" stops at the x and fails, and a number too big for long
// sets errno. The empty string needs its own test because strtol leaves end on the terminating 0
// there. out changes only on success.
bool parse_int(const std::string& text, long min, long max, int& out) {
  char* end = nullptr;
  errno = 0;
  long value = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || errno || value < min || value > max) return false;
  out = static_cast<int>(value);
  return true;
}

// Appends to out until end of file; after a read error out keeps the part that had arrived.
bool read_all(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// An argument that is "-" means standard input.
bool argument_text(const std::string& arg, std::string& out) {
  if (arg != "-") {
    out = arg;
    return true;
  }
  return read_all(0, out);
}

// Runs `body` with the share mounted (for this call only with
// --transient), given the file names. `body` returns the exit status.
int with_share(const KIT_OPTIONS& o, const std::function<int(const KIT_NAMES&)>& body) {
  SHARE_HOLD hold(o.shared_dir, o.transient);
  if (!hold.ok()) return fail(hold.error());
  // Files written into the bare mount point would never reach guestkeeper.
  if (!is_directory_following_links(o.shared_dir.c_str()) ||
      (!o.shared_dir_given && !is_mount_point(o.shared_dir))) {
    // The folder must exist in either case, but one named explicitly may be an ordinary directory;
    // only the default has to be a mount point.
    return fail("the shared folder is not mounted at " + o.shared_dir +
                " (mount-shared mounts it)");
  }
  KIT_NAMES names;
  std::string error;
  if (!load_kit_names(o, names, error)) return fail(error);
  int status = body(names);
  // Released explicitly so that a failure here becomes the exit status, even when body itself
  // succeeded.
  if (!hold.release(error)) return fail(error);
  return status;
}

// Callers have the name accepted by pick_single_name or pick_listed_name before they come here.
int write_shared(const KIT_OPTIONS& o, const std::string& name, const std::string& bytes) {
  const std::string path = o.shared_dir + "/" + name;
  int rc = replace_file_contents(path, bytes);
  if (rc)
    return fail("cannot write " + path + ": " + error_text(rc) + " (" +
                sys_error_text("write", path) + ")");
  return KIT_OK;
}

// STATUS (DELAY), the notice flag, then the message.
std::string trigger_text(int first, bool notice, const std::string& message) {
  // For example 0, true and "done" give "0\n1\ndone"; nothing is added after the message.
  return std::to_string(first) + "\n" + (notice ? "1" : "0") + "\n" + message;
}

// The status (delay) of a completion (temporary-exit) command; false after
// telling what is wrong.
bool trigger_number(const KIT_OPTIONS& o, bool completion, int& first) {
  // A status may be negative, a delay may not. o.args must hold at least one argument.
  if (parse_int(o.args[0], completion ? INT_MIN : 0, INT_MAX, first)) return true;
  usage(std::string(completion ? "the status" : "the delay") + " must be " +
        (completion ? "an integer" : "a whole number of seconds") + ", not '" + o.args[0] + "'");
  return false;
}

int write_trigger(const KIT_OPTIONS& o, bool completion) {
  int first;
  if (!trigger_number(o, completion, first)) return KIT_USAGE_ERROR;
  std::string message;
  // Standard input is read before the share is taken, so a slow writer does not keep a transient
  // mount in place.
  if (o.args.size() > 1 && !argument_text(o.args[1], message)) {
    return fail(sys_error_text("read", "standard input"));
  }
  return with_share(o, [&](const KIT_NAMES& names) {
    const std::string& name = completion ? names.completion_file : names.temporary_exit_file;
    std::string error;
    if (!pick_single_name(name,
                          completion ? "completion_trigger_file" : "temporary_exit_trigger_file",
                          names, error)) {
      return fail(error);
    }
    return write_shared(o, name, trigger_text(first, o.notice, message));
  });
}

int run_init_data(const KIT_OPTIONS& o) {
  GUEST_CHANNEL channel(o.device);
  if (!channel.ok()) return fail("cannot make a scratch file for the channel");
  std::string text, error;
  // A negative timeout stands for none given and becomes 300 s, while 0 is passed on and waits for
  // ever.
  int rc = channel.receive(o.timeout < 0 ? kInitDataTimeout : o.timeout, text, error);
  if (rc) return fail(error);
  // Only a warning, because the text is already in hand and can still be delivered.
  if (channel.lower_host_flag(error)) {
    fprintf(stderr, "guestkeeper-guest: warning: cannot mark the init data taken: %s\n",
            error.c_str());
  }
  if (o.output.empty() || o.output == "-") {
    // Output is buffered, so an error such as a full disk may show only at the flush.
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) {
      return fail(sys_error_text("write", "standard output"));
    }
    return KIT_OK;
  }
  rc = replace_file_contents(o.output, text);
  if (rc) return fail("cannot write " + o.output + ": " + error_text(rc));
  return KIT_OK;
}

int run_progress(const KIT_OPTIONS& o) {
  const std::string& text = o.args[0];
  char* end = nullptr;
  double fraction = strtod(text.c_str(), &end);
  // Written as a negated range test so that "nan", which strtod accepts, is refused: its
  // comparisons are all false.
  if (text.empty() || *end || !(fraction >= 0 && fraction <= 1)) {
    return usage("the fraction must be a number from 0 to 1, not '" + text + "'");
  }
  return with_share(o, [&](const KIT_NAMES& names) {
    std::string error;
    if (!pick_single_name(names.progress_file, "fraction_done_filename", names, error)) {
      return fail(error);
    }
    // The caller's own spelling is written, not a reformatted number: "0.50" stays "0.50".
    return write_shared(o, names.progress_file, text + "\n");
  });
}

// guestkeeper deletes a trickle file once it has sent it: until then a
// second one of the same variety must wait, or it would replace the first.
int run_trickle(const KIT_OPTIONS& o) {
  const std::string& variety = o.args[0];
  std::string body;
  // Read once, ahead of the loop, since standard input cannot be read again on a later round.
  if (o.args[1] == "-") {
    if (!read_all(0, body)) return fail(sys_error_text("read", "standard input"));
  } else if (read_file_text(o.args[1].c_str(), body) != 0) {
    return fail(sys_error_text("read", o.args[1]));
  }
  const double deadline = monotonic_seconds() + o.timeout;
  for (;;) {
    bool waiting = false;
    // The share is taken anew in each round, so with --transient it is not held during the sleep.
    int status = with_share(o, [&](const KIT_NAMES& names) {
      std::string error;
      if (!pick_listed_name(variety, names.trickle_files, "trickle_trigger_file", names, error)) {
        return fail(error);
      }
      if (entry_exists((o.shared_dir + "/" + variety).c_str())) {
        // The callback can return only an exit status, so this variable tells "try again" apart
        // from "written".
        waiting = true;
        return KIT_OK;
      }
      return write_shared(o, variety, body);
    });
    if (status != KIT_OK || !waiting) return status;
    // A timeout of 0 or less sets no limit. The test follows an attempt, so at least one is made.
    if (o.timeout > 0 && monotonic_seconds() >= deadline) {
      return fail("guestkeeper did not take the previous trickle '" + variety + "' in time");
    }
    sleep_seconds(kWaitPollSeconds);
  }
}

int run_upload(const KIT_OPTIONS& o) {
  const std::string& name = o.args[0];
  // Opened before the share is taken, so a missing source fails without mounting anything. The
  // single close() below serves each outcome of with_share().
  int fd = open(o.args[1].c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sys_error_text("open", o.args[1]));
  int status = with_share(o, [&](const KIT_NAMES& names) {
    std::string error;
    if (!pick_listed_name(name, names.upload_files, "intermediate_upload_file", names, error)) {
      return fail(error);
    }
    const std::string path = o.shared_dir + "/" + name;
    int rc = replace_file_from(path, fd);
    if (rc) return fail("cannot write " + path + ": " + error_text(rc));
    return KIT_OK;
  });
  close(fd);
  return status;
}

// guestkeeper snapshots the VM and powers it off after reading the file;
// its next start resumes the VM from that snapshot and sends the init data
// again. That new message, not the file's removal (which comes before the
// snapshot), tells this end that the VM was resumed.
int run_temporary_exit(const KIT_OPTIONS& o) {
  int delay;
  // write_trigger() parses the number again; checking it here keeps a bad one from lowering the
  // flag first.
  if (!trigger_number(o, false, delay)) return KIT_USAGE_ERROR;
  GUEST_CHANNEL channel(o.device);
  if (!channel.ok()) return fail("cannot make a scratch file for the channel");
  std::string error;
  // This must come before the trigger is written. A flag still raised from the last start would
  // look like a resume at once, and lowering it later could wipe out the new one. Unlike in
  // init-data, failure ends the command.
  if (channel.lower_host_flag(error)) {
    return fail("temporary-exit needs the floppy channel to tell when the VM is resumed: " + error);
  }
  int status = write_trigger(o, false);
  if (status != KIT_OK) return status;
  fprintf(stderr, "guestkeeper-guest: temporary exit asked for; waiting to be resumed\n");
  for (;;) {
    bool flag = false;
    std::string text;
    // One look is enough because the flag alone matters, not the text. Read errors just lead to
    // another try, without limit. The flag stays raised, so a later init-data can fetch the
    // message.
    if (channel.look(flag, text, error) == 0 && flag) return KIT_OK;
    sleep_seconds(kWaitPollSeconds);
  }
}

}  // namespace

int run_kit_command(const KIT_OPTIONS& o) {
  const std::string& c = o.command;
  if (c == "init-data") return run_init_data(o);
  if (c == "progress") return run_progress(o);
  if (c == "trickle") return run_trickle(o);
  if (c == "upload") return run_upload(o);
  if (c == "finish") return write_trigger(o, true);
  if (c == "temporary-exit") return run_temporary_exit(o);
  std::string error;
  // An argument names the folder to mount or unmount; without one the configured folder is used.
  const std::string dir = o.args.empty() ? o.shared_dir : o.args[0];
  if (c == "mount-shared") return mount_shared(dir, error) ? KIT_OK : fail(error);
  if (c == "umount-shared") return umount_shared(dir, error) ? KIT_OK : fail(error);
  return usage("unknown command '" + c + "'");
}
