// Snapshots of a QEMU VM: QMP's snapshot-save, snapshot-load and
// snapshot-delete jobs over the VM's qcow2 disk alone. The monitor's plain
// savevm would refuse: it wants every writable drive to take snapshots,
// and the floppy channel's raw image cannot.
#include <algorithm>

#include "formats/app_init_data.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"
#include "qemu/json_fields.h"
#include "qemu/qemu_command_line.h"
#include "qemu/qemu_tool.h"
#include "qemu/qemu_vm.h"

namespace qemu {

namespace {

// A snapshot moves the guest's memory to the disk: minutes for a big one.
constexpr double kSnapshotJobSeconds = 1800;
// Checkpoints in a row whose older snapshots could not be deleted before
// the checkpoint counts as failed: each leaves a memory image on the disk.
constexpr int kFailedCleanupsTolerated = 3;

// QEMU's refusal while the guest has a 9p share mounted: "Migration is
// disabled when VirtFS export path '...' is mounted in the guest using
// mount_tag '...'".
bool refused_for_mounted_share(const std::string& error) {
  return error.find("VirtFS") != std::string::npos && error.find("mounted") != std::string::npos;
}

void snapshot_names(const nlohmann::json& snapshots, std::vector<std::string>& tags) {
  if (!snapshots.is_array()) return;
  for (const nlohmann::json& s : snapshots) {
    const std::string name = json_string(s, "name");
    if (!name.empty()) tags.push_back(name);
  }
}

}  // namespace

int QEMU_VM::run_snapshot_job(const char* command, const nlohmann::json& arguments,
                              std::string& error) {
  static int jobs = 0;
  const std::string id = std::string("gk_") + command + "_" + std::to_string(++jobs);
  nlohmann::json args = arguments;
  args["job-id"] = id;
  nlohmann::json reply;
  if (qmp(command, args, reply, command, true) != 0) {
    error = qmp_.error_text();
    return E_EXEC;
  }
  // Real seconds: the snapshot is QEMU's work (see qmp_client.h).
  const double deadline = monotonic_seconds() + kSnapshotJobSeconds * time_scale();
  for (;;) {
    if (qmp("query-jobs", nullptr, reply, "query jobs", true) != 0) {
      error = qmp_.error_text();
      return E_EXEC;
    }
    const nlohmann::json* job = nullptr;
    if (reply.is_array()) {
      for (const nlohmann::json& j : reply) {
        if (json_string(j, "id") == id) job = &j;
      }
    }
    if (!job) {
      error = "the job " + id + " vanished";
      return E_EXEC;
    }
    if (json_string(*job, "status") == "concluded") {
      error = json_string(*job, "error");
      nlohmann::json ignored;
      qmp("job-dismiss", {{"id", id}}, ignored, "dismiss job", true);
      return error.empty() ? 0 : E_EXEC;
    }
    if (monotonic_seconds() > deadline) {
      error = "the job " + id + " did not end in time";
      return E_TIMEOUT;
    }
    sleep_seconds(0.02);
  }
}

bool QEMU_VM::list_snapshots(std::vector<std::string>& tags) {
  tags.clear();
  nlohmann::json reply;
  if (qemu_running() && qmp("query-block", nullptr, reply, "list snapshots", true) == 0) {
    if (!reply.is_array()) return false;
    for (const nlohmann::json& device : reply) {
      const nlohmann::json& inserted = json_field(device, "inserted");
      if (json_string(inserted, "node-name") != kDiskNode) continue;
      snapshot_names(json_field(json_field(inserted, "image"), "snapshots"), tags);
      return true;
    }
    return false;
  }
  std::string output;
  if (run_qemu_tool({qemu_img_program_, "info", "-U", "--output=json", files().disk}, output,
                    300)) {
    wrapper_log("ERROR: qemu-img cannot read the VM's disk:\n%s", log_safe_block(output).c_str());
    return false;
  }
  snapshot_names(json_field(nlohmann::json::parse(output, nullptr, false), "snapshots"), tags);
  return true;
}

int QEMU_VM::create_snapshot(double elapsed_time) {
  if (disable_automatic_checkpoints) return 0;
  // A postponed snapshot is tried again every pass: its line once.
  if (!postponed_) wrapper_log("Creating new snapshot for VM.");
  const bool was_paused = is_paused;
  // snapshot-save stops a running VM itself and lets it run again after,
  // also when it refuses: no pause and resume around it (which would stop
  // the guest each pass while a snapshot stays refused).
  const std::string tag = "tavix_" + std::to_string(static_cast<long long>(elapsed_time));
  std::vector<std::string> tags;
  list_snapshots(tags);
  std::string error;
  int rc = 0;
  for (const std::string& t : tags) {
    // A snapshot of the same elapsed second (a restart that ends at once):
    // QEMU will not take a second one of that name, so the old one must go
    // first. Only here is a snapshot deleted before its successor exists.
    if (t == tag)
      rc = run_snapshot_job("snapshot-delete",
                            {{"tag", t}, {"devices", nlohmann::json::array({kDiskNode})}}, error);
  }
  if (rc == 0) {
    rc = run_snapshot_job(
        "snapshot-save",
        {{"tag", tag}, {"vmstate", kDiskNode}, {"devices", nlohmann::json::array({kDiskNode})}},
        error);
  }
  postponed_ = rc && refused_for_mounted_share(error);
  if (postponed_) return SNAPSHOT_POSTPONED;
  if (rc) {
    // As the driver expects of a failed take: the VM left paused.
    if (!was_paused) pause();
    wrapper_log("Error in create new snapshot for VM: %d", rc);
    wrapper_log("Output: %s", log_safe(error).c_str());
    return rc;
  }
  poll(false);
  // The checkpoint counts only once the new snapshot is listed on the disk.
  if (!list_snapshots(tags) || std::find(tags.begin(), tags.end(), tag) == tags.end()) {
    wrapper_log("ERROR: The new snapshot %s is not among the VM's snapshots; no checkpoint taken.",
                tag.c_str());
    return E_NOT_FOUND;
  }
  current_tag_ = tag;
  // Only now, with the new one in place, do the older ones go.
  rc = delete_stale_snapshots(false);
  if (rc) {
    ++failed_snapshot_cleanups;
    if (failed_snapshot_cleanups >= kFailedCleanupsTolerated) {
      wrapper_log("ERROR: Older snapshots not deleted at %d checkpoints in a row (%d).",
                  failed_snapshot_cleanups, rc);
      return rc;
    }
    wrapper_log("WARNING: Older snapshot not deleted (%d); the next checkpoint retries.", rc);
  } else {
    failed_snapshot_cleanups = 0;
  }
  wrapper_log("Checkpoint completed.");
  return 0;
}

int QEMU_VM::delete_stale_snapshots(bool delete_all) {
  // A QEMU that is not running has nothing to delete from: its disk goes
  // with the VM, and a restart loads the newest snapshot only.
  if (!qemu_running()) return 0;
  std::vector<std::string> tags;
  if (!list_snapshots(tags)) return E_EXEC;
  std::string keep;
  if (!delete_all && !tags.empty()) keep = current_tag_.empty() ? tags.back() : current_tag_;
  for (const std::string& tag : tags) {
    if (tag == keep || tag.compare(0, 6, "tavix_") != 0) continue;
    if (!delete_all) wrapper_log("Deleting stale snapshot.");
    std::string error;
    int rc = run_snapshot_job(
        "snapshot-delete", {{"tag", tag}, {"devices", nlohmann::json::array({kDiskNode})}}, error);
    if (rc) {
      if (!delete_all) {
        wrapper_log("Error in delete stale snapshot for VM: %d", rc);
        wrapper_log("Output: %s", log_safe(error).c_str());
      }
      return rc;
    }
  }
  return 0;
}

int QEMU_VM::restore_snapshot() {
  if (disable_automatic_checkpoints) return 0;
  wrapper_log("Restore from previously saved snapshot.");
  std::vector<std::string> tags;
  if (!list_snapshots(tags)) return E_EXEC;
  if (tags.empty()) {
    // Only a snapshot refused or lost on the way (a run killed between its
    // deletion and its replacement) leads here: the guest boots again over
    // the disk as it was left, rather than losing the job.
    wrapper_log("WARNING: The VM's disk holds no snapshot; the guest boots afresh.");
    restore_found_no_snapshot = true;
    return 0;
  }
  restore_tag_ = current_tag_ = tags.back();
  return 0;
}

}  // namespace qemu
