// guestkeeper --check-job [DIR] [host options]: for the project team that
// writes vbox_job.xml. Reads DIR/vbox_job.xml with the job's own parser
// and prints, without touching a hypervisor or starting the runtime: the
// lines the parser logs with their file lines, the settings as read, the
// warnings about what will not work as meant, and the VBoxManage commands
// the VM's creation would run on a stated host.
//
// Exit status: 0 no warnings, 1 warnings (parser lines count as
// warnings), 2 when vbox_job.xml is missing, unreadable or not well-formed
// (the job would end at once), or the command line is wrong.
#ifndef DRIVER_CHECK_JOB_H_
#define DRIVER_CHECK_JOB_H_

#include <stdio.h>

#include <string>

#include "driver/check_job_plan.h"

struct CHECK_JOB_OPTIONS {
  std::string dir = ".";
  PLAN_HOST host;
};

// The words after "--check-job": an optional DIR and
//   --host-version MAJOR.MINOR.RELEASE, --host-features "LIST",
//   --extpack yes|no, --bridged-interface NAME.
// False with error set on an unknown word, a missing or bad value, or a
// second DIR.
bool parse_check_job_options(int argc, const char* const* argv, CHECK_JOB_OPTIONS& options,
                             std::string& error);

// The check of options.dir, reported on out; returns the exit status. The
// process's working directory becomes options.dir.
int check_job(const CHECK_JOB_OPTIONS& options, FILE* out);

// argv[1] is "--check-job": parse, check, report on standard output (a
// usage error on standard error); the exit status.
int run_check_job(int argc, const char* const* argv);

#endif  // DRIVER_CHECK_JOB_H_
