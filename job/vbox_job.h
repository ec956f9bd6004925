// The job description vbox_job.xml, written by the project: how the VM is
// built and how the driver runs the job. Base record of the VM controller.
#ifndef JOB_VBOX_JOB_H_
#define JOB_VBOX_JOB_H_

#include <string>
#include <vector>

#include "job/vbox_port_forward.h"

class XML_ITEM_WATCH;

// A file the guest asks to upload before the job ends.
struct INTERMEDIATE_UPLOAD {
  std::string file_name;
  bool reported = false;
  bool ignore = false;
};

class VBOX_JOB {
 public:
  VBOX_JOB();
  // Defaults of every field except copy_to_shared and trickle_trigger_files,
  // which are kept.
  void clear();
  // Reads vbox_job.xml of the current directory (or the logical name given,
  // for tests and fuzzing), following a soft-link file, into the record,
  // without clearing it first. Returns 0, E_FOPEN (cannot be opened, or
  // not a regular file; logged with the path and the reason) or
  // E_XML_SYNTAX (wrong root, or the file ends before "/vbox_job"; the
  // fields read so far stay set). Unknown items are logged one line each
  // and passed over; after 100 such lines the rest are only counted, and
  // the count is logged at the end. Port-forward rules beyond
  // MAX_PORT_FORWARDS are dropped, with one line. `watch` (not owned), when
  // given, is told of every item read, so that a checker can tell which
  // file line each log line is about.
  int parse(const char* logical_name = "vbox_job.xml", XML_ITEM_WATCH* watch = nullptr);

  std::string os_name;
  std::string vm_disk_controller_type;
  std::string vm_disk_controller_model;
  double memory_size_mb;
  bool enable_cern_dataformat;
  bool enable_isocontextualization;
  bool enable_cache_disk;
  bool enable_network;
  bool network_bridged_mode;
  bool enable_shared_directory;
  bool enable_scratch_directory;
  bool enable_floppyio;
  bool enable_remotedesktop;
  bool enable_zuno;
  bool enable_graphics_support;
  bool enable_vm_savestate_usage;
  bool disable_automatic_checkpoints;
  double job_duration;  // seconds; 0 = no limit
  std::string fraction_done_filename;
  int pf_guest_port;
  int pf_host_port;  // 0 = choose a free port
  std::vector<VBOX_PORT_FORWARD> port_forwards;
  double minimum_checkpoint_interval;
  std::vector<std::string> copy_to_shared;
  std::vector<std::string> trickle_trigger_files;
  std::vector<INTERMEDIATE_UPLOAD> intermediate_upload_files;
  std::string completion_trigger_file;
  std::string temporary_exit_trigger_file;
  // Seconds the progress file may stand still while the VM runs before the
  // job ends as hung (status 206); 0 = never. Only for jobs whose progress
  // comes from fraction_done_filename (job_duration 0).
  double progress_timeout;
  // The largest intermediate upload file, in megabytes: each is copied out
  // of shared/ before the client is asked to send it.
  double intermediate_upload_limit_mb;
  // Which hypervisor runs the VM: "virtualbox" (also when empty), "qemu",
  // or several of them separated by blanks, the first usable one chosen.
  std::string hypervisor;
};

// The value of the hypervisor key alone, read quietly (the job's own parse
// reports the file's faults later, once): the driver must choose its VM
// controller before it reads the job. "" when the key or the file is
// missing or the file cannot be read.
std::string read_hypervisor_key(const char* logical_name = "vbox_job.xml");

#endif  // JOB_VBOX_JOB_H_
