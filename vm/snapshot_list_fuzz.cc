// Feeds arbitrary text as the snapshot listing: the walk that picks the
// stale snapshots to delete, keeping the current one or not, and the
// listing reader a checkpoint is confirmed and cleaned up with.
#include "vm/snapshot_listing.h"
#include "vm/vm_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vm_fuzz::enter_scratch_directory();
  vm_fuzz::FUZZ_VM f(vm_fuzz::input_text(data, size), "snapshot list");
  f.vm.delete_stale_snapshots(false);
  f.vm.delete_stale_snapshots(true);
  const std::string text = vm_fuzz::input_text(data, size);
  // Every entry is a whole snapshot line's name and identifier.
  for (const SNAPSHOT_ENTRY& e : parse_snapshot_listing(text)) {
    if (e.uuid.empty() || e.uuid.find_first_of(")\n") != std::string::npos) abort();
    if (e.name.find('\n') != std::string::npos) abort();
  }
  if (taken_snapshot_uuid(text).find('\n') != std::string::npos) abort();
  // Every deletion names an identifier cut from the listing.
  for (const RECORDED_COMMAND& c : f.runner.commands()) {
    if (c.args.size() == 4 && c.args[2] == "delete" && c.args[3].find(')') != std::string::npos)
      abort();
  }
  return 0;
}
