// The job checker's own reading of vbox_job.xml, in plain words: whether
// the file is well-formed XML (the job's parser reads past a mismatched
// end tag and would run the job with settings missing), and every element
// it does not know, every value that is no number or makes no sense, with
// the file line it stands on.
#ifndef DRIVER_CHECK_JOB_LINT_H_
#define DRIVER_CHECK_JOB_LINT_H_

#include <string>
#include <vector>

struct JOB_FILE_LINT {
  // Empty when the file is well-formed; otherwise why not, with its line:
  // the file is unusable and nothing else is said about it.
  std::string not_well_formed;
  // One sentence each: "unknown element `memory_sise_mb` (line 3); did
  // you mean `memory_size_mb`?", "memory_size_mb (line 3): `512MB` is not
  // a number".
  std::vector<std::string> problems;
};

// Reads `path` (an existing, readable job file whose root is vbox_job).
JOB_FILE_LINT lint_job_file(const std::string& path);

#endif  // DRIVER_CHECK_JOB_LINT_H_
