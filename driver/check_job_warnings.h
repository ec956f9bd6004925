// What the job checker warns a project about: settings that parse but will
// not work as the team probably meant once the job runs on a volunteer's
// machine.
#ifndef DRIVER_CHECK_JOB_WARNINGS_H_
#define DRIVER_CHECK_JOB_WARNINGS_H_

#include <string>
#include <vector>

class VBOX_JOB;

// The media the job's VM attaches, named as the driver names them.
struct JOB_MEDIA {
  std::string disk_image_file;
  std::string iso_image_file;   // empty without enable_isocontextualization
  std::string cache_disk_file;  // empty without enable_cache_disk
};

// One text per problem of job, in a fixed order. Media are looked for in
// the current directory (links followed).
std::vector<std::string> job_warnings(const VBOX_JOB& job, const JOB_MEDIA& media);

// For a job VirtualBox runs: an os_name that is not one of the hypervisor's
// OS type ids (guest_os_types.h), with the id perhaps meant.
std::vector<std::string> os_type_warnings(const VBOX_JOB& job);

#endif  // DRIVER_CHECK_JOB_WARNINGS_H_
