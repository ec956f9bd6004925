// The command line of guestkeeper-guest, the tool a project puts into its
// guest image to talk to guestkeeper from inside the VM.
#ifndef GUEST_KIT_OPTIONS_H_
#define GUEST_KIT_OPTIONS_H_

#include <string>
#include <vector>

struct KIT_OPTIONS {
  std::string command;            // init-data, progress, trickle, upload, finish, ...
  std::vector<std::string> args;  // the command's own arguments, in order
  bool help = false;

  // Where the guest sees guestkeeper's shared/ folder.
  std::string shared_dir = "/mnt/shared";
  bool shared_dir_given = false;  // --shared: any directory will do, mounted or not
  // The job description to take the file names from; empty: vbox_job.xml
  // in the shared folder when the job copies it there (copy_to_shared).
  std::string job_file;
  // Mount the shared folder for each write and unmount it after, so that a
  // hypervisor that cannot snapshot a VM with a mounted share (QEMU's 9p)
  // can checkpoint the guest between writes.
  bool transient = false;
  bool notice = false;  // finish, temporary-exit: show the message as a notice

  // File names when there is no job file (one source of truth: with a job
  // file these are refused).
  std::string completion_file;
  std::string temporary_exit_file;
  std::string progress_file;
  std::vector<std::string> trickle_files;
  std::vector<std::string> upload_files;

  // init-data and temporary-exit: the floppy channel's device.
  std::string device = "/dev/fd0";
  std::string output;   // init-data -o FILE; empty: standard output
  double timeout = -1;  // seconds; < 0: the command's default; 0: for ever
};

// Reads argv into options. Options may come before or after the command
// and its arguments ("--name VALUE" or "--name=VALUE"). Returns true, or
// false with `error` saying what is wrong (the caller exits with status 2).
// Checks the argument count of the command, not the values.
bool parse_kit_options(int argc, const char* const* argv, KIT_OPTIONS& options, std::string& error);

// The --help text.
extern const char KIT_USAGE[];

#endif  // GUEST_KIT_OPTIONS_H_
