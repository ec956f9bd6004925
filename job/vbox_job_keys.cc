/*
 * Describes the elements of a job file and of a port forwarding rule as two constant tables, each
 * entry giving a name, the kind of value and its sensible range. A caller picks a table and looks
 * a name up in it with find_job_key().
 */
#include "job/vbox_job_keys.h"

#include <limits>

namespace {

// An open bound. No finite number lies below minus infinity or above infinity, so range checks
// need no special case for it.
constexpr double kNone = std::numeric_limits<double>::infinity();
constexpr double kMaxPort = 65535;

}  // namespace

const std::vector<JOB_KEY>& vbox_job_keys() {
  // Built on the first call and kept until the program ends, so references and entry pointers into
  // it stay valid.
  static const std::vector<JOB_KEY> keys = {
      {"os_name", KEY_TEXT, -kNone, kNone},
      {"hypervisor", KEY_TEXT, -kNone, kNone},
      {"vm_disk_controller_type", KEY_TEXT, -kNone, kNone},
      {"vm_disk_controller_model", KEY_TEXT, -kNone, kNone},
      {"memory_size_mb", KEY_NUMBER, MIN_MEMORY_SIZE_MB, kNone},
      {"job_duration", KEY_NUMBER, 0, kNone},
      {"minimum_checkpoint_interval", KEY_NUMBER, 0, kNone},
      {"fraction_done_filename", KEY_TEXT, -kNone, kNone},
      {"enable_cern_dataformat", KEY_FLAG, -kNone, kNone},
      {"enable_network", KEY_FLAG, -kNone, kNone},
      {"network_bridged_mode", KEY_FLAG, -kNone, kNone},
      {"enable_shared_directory", KEY_FLAG, -kNone, kNone},
      {"enable_scratch_directory", KEY_FLAG, -kNone, kNone},
      {"enable_floppyio", KEY_FLAG, -kNone, kNone},
      {"enable_cache_disk", KEY_FLAG, -kNone, kNone},
      {"enable_isocontextualization", KEY_FLAG, -kNone, kNone},
      {"enable_remotedesktop", KEY_FLAG, -kNone, kNone},
      {"enable_zuno", KEY_FLAG, -kNone, kNone},
      {"enable_graphics_support", KEY_FLAG, -kNone, kNone},
      {"enable_vm_savestate_usage", KEY_FLAG, -kNone, kNone},
      {"disable_automatic_checkpoints", KEY_FLAG, -kNone, kNone},
      {"pf_guest_port", KEY_WHOLE_NUMBER, 0, kMaxPort},
      {"pf_host_port", KEY_WHOLE_NUMBER, 0, kMaxPort},
      {"copy_to_shared", KEY_TEXT, -kNone, kNone},
      {"trickle_trigger_file", KEY_TEXT, -kNone, kNone},
      {"completion_trigger_file", KEY_TEXT, -kNone, kNone},
      {"temporary_exit_trigger_file", KEY_TEXT, -kNone, kNone},
      {"intermediate_upload_file", KEY_TEXT, -kNone, kNone},
      {"port_forward", KEY_RULE, -kNone, kNone},
      {"progress_timeout", KEY_NUMBER, 0, kNone},
      {"intermediate_upload_limit_mb", KEY_NUMBER, 0, kNone},
  };
  return keys;
}

// A rule's ports start at 1, while pf_host_port above allows 0, which there asks for a free port.
const std::vector<JOB_KEY>& port_forward_keys() {
  static const std::vector<JOB_KEY> keys = {
      {"is_remote", KEY_FLAG, -kNone, kNone},
      {"host_port", KEY_WHOLE_NUMBER, 1, kMaxPort},
      {"guest_port", KEY_WHOLE_NUMBER, 1, kMaxPort},
      {"nports", KEY_WHOLE_NUMBER, 0, kMaxPort},
  };
  return keys;
}

// Compares by content and returns a pointer into keys, so the vector must outlive the result.
const JOB_KEY* find_job_key(const std::vector<JOB_KEY>& keys, const std::string& name) {
  for (const JOB_KEY& k : keys) {
    if (name == k.name) return &k;
  }
  return nullptr;
}
