/*
 * Checks a parsed job's settings against each other and its media against the disk, and returns a
 * text for each problem. The file names the guest and driver share are first gathered with their
 * setting's key, so that two of the checks can walk one list and quote the key. The checks append
 * to one vector and none stops the others, so a single setting can yield several texts. The OS
 * type check stands apart and returns its own list of at most one text, which a caller has to join
 * to the first.
 */
#include "driver/check_job_warnings.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "driver/guest_exchange.h"
#include "job/vbox_job.h"
#include "lib/edit_distance.h"
#include "lib/filesys.h"
#include "lib/log_text.h"
#include "vm/guest_os_types.h"

namespace {

// The driver's shortest checkpoint interval worth having: a snapshot costs
// the VM's whole memory on disk each time.
constexpr double kCheckpointFloor = 60;

// key points at a string literal, so it needs no owner; it goes into the warning text and is
// compared with strcmp to tell copied files from guest-written ones.
struct NAMED {
  const char* key;
  std::string value;
};

// Every file name of the job that the guest writes into shared/ or that
// is copied there.
std::vector<NAMED> file_names(const VBOX_JOB& job) {
  std::vector<NAMED> names;
  for (const std::string& n : job.copy_to_shared) names.push_back({"copy_to_shared", n});
  for (const std::string& n : job.trickle_trigger_files) {
    names.push_back({"trickle_trigger_file", n});
  }
  for (const INTERMEDIATE_UPLOAD& u : job.intermediate_upload_files) {
    names.push_back({"intermediate_upload_file", u.file_name});
  }
  // These three are added even when the job leaves them empty, so code that walks the list must
  // skip empty values.
  names.push_back({"completion_trigger_file", job.completion_trigger_file});
  names.push_back({"temporary_exit_trigger_file", job.temporary_exit_trigger_file});
  names.push_back({"fraction_done_filename", job.fraction_done_filename});
  return names;
}

std::string quoted(const std::string& s) { return "'" + log_safe(s) + "'"; }

}  // namespace

std::vector<std::string> job_warnings(const VBOX_JOB& job, const JOB_MEDIA& media) {
  std::vector<std::string> w;
  const std::vector<NAMED> names = file_names(job);

  for (const NAMED& n : names) {
    // An empty value means the setting was not named, which is no problem here.
    if (n.value.empty() || is_safe_relative_name(n.value)) continue;
    w.push_back(std::string(n.key) + " " + quoted(n.value) +
                " is absolute or goes up with \"..\": the driver refuses it");
  }

  // Below 1 the VM gets no memory (creation truncates); NaN is caught here too.
  if (!(job.memory_size_mb >= 1)) {
    w.push_back("memory_size_mb is missing or 0: the hypervisor refuses a VM without memory");
  }

  // The type is compared without regard to case but the model exactly: "IDE" with "PIIX4" passes,
  // "IDE" with "piix4" is warned about.
  if (job.enable_isocontextualization && !strcasecmp(job.vm_disk_controller_type.c_str(), "ide") &&
      job.vm_disk_controller_model != "PIIX4") {
    w.push_back("enable_isocontextualization on an IDE controller of model " +
                quoted(job.vm_disk_controller_model) +
                ": only PIIX4 is replaced by a SATA controller, and an IDE controller has no "
                "port 2 for the guest additions");
  }

  // The guest writes its trigger and progress files into the shared
  // folder; without it none of them can ever appear.
  if (!job.enable_shared_directory) {
    for (const NAMED& n : names) {
      // Files of copy_to_shared are not written by the guest, so this text would be wrong for
      // them; they get one text below, however many there are.
      if (n.value.empty() || !strcmp(n.key, "copy_to_shared")) continue;
      w.push_back(std::string(n.key) + " " + quoted(n.value) +
                  " is named but enable_shared_directory is off: the guest has no shared "
                  "folder to write it into");
    }
    if (!job.copy_to_shared.empty()) {
      w.push_back("copy_to_shared is named but enable_shared_directory is off: nothing is copied");
    }
  }
  if (job.job_duration == 0 && job.fraction_done_filename.empty()) {
    w.push_back(
        "job_duration is 0 and fraction_done_filename is not named: progress stays at 0 "
        "until the job ends");
  }
  // Quiet only when job_duration is 0 and a progress file is named. A duration of 9 warns even if
  // the file is named too.
  if (job.progress_timeout != 0 && (job.job_duration != 0 || job.fraction_done_filename.empty())) {
    w.push_back(
        "progress_timeout is set but the job's progress does not come from a "
        "fraction_done_filename (job_duration is not 0, or no file is named): it never applies");
  }
  if (job.enable_scratch_directory && !job.enable_shared_directory) {
    w.push_back(
        "enable_scratch_directory without enable_shared_directory: the scratch directory is "
        "never prepared, so the VM cannot be given it");
  }
  // Either form of forward is enough, and both together still give one text.
  if (!job.enable_network && (job.pf_guest_port != 0 || !job.port_forwards.empty())) {
    w.push_back("a port forward without enable_network: no port is forwarded");
  }
  if (job.job_duration == 0 && job.completion_trigger_file.empty()) {
    w.push_back(
        "job_duration is 0 and completion_trigger_file is not named: the job never ends by "
        "itself");
  }

  // With isocontextualization the disk image's name is blanked and the cache disk's is used;
  // without it, the other way round. A blank name is not looked for.
  const struct {
    const char* what;
    std::string name;
  } files[] = {
      {"disk image", job.enable_isocontextualization ? std::string() : media.disk_image_file},
      {"ISO image", media.iso_image_file},
      {"cache disk", job.enable_isocontextualization ? media.cache_disk_file : std::string()},
  };
  for (const auto& f : files) {
    if (f.name.empty() || path_exists(f.name.c_str())) continue;
    w.push_back(std::string("the ") + f.what + " " + quoted(f.name) +
                " is not in the job's directory");
  }

  // The floor itself passes: 60 gives no text, 30 does.
  if (job.minimum_checkpoint_interval < kCheckpointFloor) {
    char buf[160];
    snprintf(buf, sizeof(buf),
             "minimum_checkpoint_interval %g is below %g seconds: snapshots that often cost the "
             "volunteer disk and time",
             job.minimum_checkpoint_interval, kCheckpointFloor);
    w.push_back(buf);
  }
  return w;
}

std::vector<std::string> os_type_warnings(const VBOX_JOB& job) {
  if (job.os_name.empty() || canonical_guest_os_type(job.os_name)) return {};
  // An empty result means that no known id was close enough, and the hint is then left out.
  const std::string meant = closest_word(job.os_name, guest_os_types(), 2);
  return {"os_name `" + log_safe(job.os_name) +
          "` is not an OS type VirtualBox knows: creating the VM would fail" +
          (meant.empty() ? std::string() : "; did you mean `" + meant + "`?")};
}
