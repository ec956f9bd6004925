// Checkpoints of the VM as hypervisor snapshots: the newest becomes the
// current one and the older ones go, so the VM carries at most one snapshot
// between checkpoints.
#include "lib/code_names.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"

namespace vboxmanage {

int VBOX_VM::create_snapshot(double elapsed_time) {
  if (disable_automatic_checkpoints) return 0;
  wrapper_log("Creating new snapshot for VM.");
  // A VM the client suspended must stay paused, so only a VM that runs is
  // paused around the snapshot and resumed after it.
  poll(false);
  bool was_paused = is_paused;
  if (!was_paused) pause();

  std::string output;
  int rc = vbm("snapshot \"{}\" take tavix_{}",
               {machine_name, std::to_string(static_cast<long long>(elapsed_time))}, output,
               "create new snapshot", true, true);
  if (rc) return rc;

  if (!was_paused) resume();
  poll(false);
  // The new snapshot is taken: a failed clean-up of the older one costs
  // only disk space until the next checkpoint tries again, while failing
  // the checkpoint here would make the driver power off with the snapshot
  // ahead of the checkpoint file.
  rc = delete_stale_snapshots(false);
  if (rc) {
    wrapper_log("WARNING: Older snapshot not deleted (%d); the next checkpoint retries.", rc);
    log_code_name(rc);
  }
  wrapper_log("Checkpoint completed.");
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
  if (disable_automatic_checkpoints) return 0;
  wrapper_log("Restore from previously saved snapshot.");
  std::string output;
  int rc = vbm("snapshot \"{}\" restorecurrent ", {machine_name}, output,
               "restore current snapshot", true, false);
  if (rc) return rc;
  wrapper_log("Restore completed.");
  return 0;
}

}  // namespace vboxmanage
