// Checkpoints of the VM as hypervisor snapshots: the newest becomes the
// current one and the older ones go, so the VM carries at most one snapshot
// between checkpoints.
#include "lib/code_names.h"
#include "lib/error_codes.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"
#include "vm/snapshot_listing.h"
#include "vm/vbox_base.h"

namespace vboxmanage {

namespace {

// Checkpoints in a row whose older snapshots could not be deleted before
// the checkpoint counts as failed: each one leaves a memory image behind,
// and a job of many days would fill the volunteer's disk.
constexpr int kFailedCleanupsTolerated = 3;

constexpr char kOwnPrefix[] = "tavix_";

}  // namespace

int VBOX_VM::create_snapshot(double elapsed_time) {
  if (disable_automatic_checkpoints) return 0;
  wrapper_log("Creating new snapshot for VM.");
  // A VM the client suspended must stay paused, so only a VM that runs is
  // paused around the snapshot and resumed after it.
  poll(false);
  bool was_paused = is_paused;
  if (!was_paused) pause();

  const std::string name = kOwnPrefix + std::to_string(static_cast<long long>(elapsed_time));
  std::string output;
  int rc = vbm("snapshot \"{}\" take {}", {machine_name, name}, output, "create new snapshot", true,
               true);
  if (rc) return rc;
  const std::string taken_uuid = taken_snapshot_uuid(output);

  if (!was_paused) resume();
  poll(false);

  // The checkpoint counts only once the new snapshot is seen among the
  // VM's snapshots: a take that answered without taking one must not be
  // reported as a checkpoint the job could go back to.
  rc = vbm("snapshot \"{}\" list ", {machine_name}, output, "enumerate snapshot(s)", true, false);
  if (rc) return rc;
  const std::vector<SNAPSHOT_ENTRY> snapshots = parse_snapshot_listing(output);
  const SNAPSHOT_ENTRY* taken = nullptr;
  for (const SNAPSHOT_ENTRY& s : snapshots) {
    // Without the take's identifier, the new snapshot is the current one.
    bool is_new = taken_uuid.empty() ? s.current && s.name == name : s.uuid == taken_uuid;
    if (is_new) taken = &s;
  }
  if (!taken) {
    wrapper_log("ERROR: The new snapshot %s is not among the VM's snapshots; no checkpoint taken.",
                name.c_str());
    return E_NOT_FOUND;
  }

  // Only now, with the new one in place, do the older ones go: deleting
  // first would leave a kill or a failed take without any checkpoint.
  rc = delete_older_snapshots(snapshots, taken->uuid);
  if (rc) {
    ++failed_snapshot_cleanups;
    if (failed_snapshot_cleanups >= kFailedCleanupsTolerated) {
      wrapper_log("ERROR: Older snapshots not deleted at %d checkpoints in a row (%d).",
                  failed_snapshot_cleanups, rc);
      log_code_name(rc);
      return rc;
    }
    wrapper_log("WARNING: Older snapshot not deleted (%d); the next checkpoint retries.", rc);
    log_code_name(rc);
  } else {
    failed_snapshot_cleanups = 0;
  }
  wrapper_log("Checkpoint completed.");
  return 0;
}

int VBOX_VM::delete_older_snapshots(const std::vector<SNAPSHOT_ENTRY>& snapshots,
                                    const std::string& keep_uuid) {
  // Children before their parents, as the listing walk deletes them; the
  // snapshots of others (not named tavix_) are not ours to delete.
  for (auto s = snapshots.rbegin(); s != snapshots.rend(); ++s) {
    if (s->uuid == keep_uuid || s->name.compare(0, sizeof(kOwnPrefix) - 1, kOwnPrefix) != 0)
      continue;
    wrapper_log("Deleting stale snapshot.");
    std::string output;
    int rc = vbm("snapshot \"{}\" delete \"{}\" ", {machine_name, s->uuid}, output,
                 "delete stale snapshot", true, false);
    if (rc) return rc;
  }
  return 0;
}

int VBOX_VM::delete_stale_snapshots(bool delete_all) {
  std::string output;
  int rc = vbm("snapshot \"{}\" list ", {machine_name}, output, "enumerate snapshot(s)",
               !delete_all, false);
  if (rc) return rc;

  std::string listing = " \n" + output;
  // Lines are the text between two line feeds: a last line without its line
  // feed is not looked at. Walked from the last line back to the first.
  size_t line_end = listing.rfind('\n');
  while (line_end != std::string::npos && line_end > 0) {
    size_t line_start = listing.rfind('\n', line_end - 1);
    if (line_start == std::string::npos) break;
    std::string line = listing.substr(line_start + 1, line_end - line_start - 1);
    line_end = line_start;
    if (line.find("does not have any snapshots") != std::string::npos) return 0;
    if (!delete_all && line.find('*') != std::string::npos) continue;
    static const char kLabel[] = "(UUID: ";
    size_t at = line.find(kLabel);
    if (at == std::string::npos) continue;
    at += sizeof(kLabel) - 1;
    size_t end = line.find(')', at);
    std::string uuid = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    wrapper_log("Deleting stale snapshot.");
    rc = vbm("snapshot \"{}\" delete \"{}\" ", {machine_name, uuid}, output,
             "delete stale snapshot", !delete_all, false);
    if (rc) return rc;
  }
  return 0;
}

int VBOX_VM::restore_snapshot() {
  restore_found_no_snapshot = false;
  if (disable_automatic_checkpoints) return 0;
  wrapper_log("Restore from previously saved snapshot.");
  std::string output;
  int rc = vbm("snapshot \"{}\" restorecurrent ", {machine_name}, output,
               "restore current snapshot", true, false);
  if (rc) return rc;
  if (output.find("does not have any snapshots") != std::string::npos) {
    // Nothing to go back to: the guest boots from its start, and the job's
    // clock must start again with it.
    wrapper_log("Restore found no snapshot: the VM starts afresh.");
    restore_found_no_snapshot = true;
    return 0;
  }
  wrapper_log("Restore completed.");
  return 0;
}

}  // namespace vboxmanage
