// The names of the files guestkeeper reads from the shared folder, from one
// source: the job's own vbox_job.xml when the guest can see it, else the
// kit's options. A name the source does not define is an error, never a
// guess: a file under another name would simply never be read.
#ifndef GUEST_KIT_NAMES_H_
#define GUEST_KIT_NAMES_H_

#include <string>
#include <vector>

#include "guest/kit_options.h"

struct KIT_NAMES {
  std::string completion_file;
  std::string temporary_exit_file;
  std::string progress_file;
  std::vector<std::string> trickle_files;
  std::vector<std::string> upload_files;
  std::string source;  // "the job file PATH" or "the command line", for messages
};

// Reads the names. The job file is options.job_file, else
// shared_dir/vbox_job.xml when that exists. With a job file, name options
// are refused (two sources could disagree). Returns true, or false with
// `error`.
bool load_kit_names(const KIT_OPTIONS& options, KIT_NAMES& names, std::string& error);

// The name for a role: `name` empty (the role is not set) is an error
// naming the job key; an unsafe name (absolute, "..") too.
bool pick_single_name(const std::string& name, const char* job_key, const KIT_NAMES& names,
                      std::string& error);
// `wanted` must be one of `defined` (the trickle or upload names).
bool pick_listed_name(const std::string& wanted, const std::vector<std::string>& defined,
                      const char* job_key, const KIT_NAMES& names, std::string& error);

#endif  // GUEST_KIT_NAMES_H_
