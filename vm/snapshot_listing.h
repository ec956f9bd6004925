// Reading the tool's snapshot answers: the human listing of
// `snapshot NAME list` and the line `snapshot NAME take` ends with.
#ifndef VM_SNAPSHOT_LISTING_H_
#define VM_SNAPSHOT_LISTING_H_

#include <string>
#include <vector>

struct SNAPSHOT_ENTRY {
  std::string name;
  std::string uuid;
  bool current = false;  // marked with " *"
};

// The snapshots of a listing, in listing order (a child after its parent).
// A snapshot line is "Name: N (UUID: U)", indented, with " *" after it for
// the current one; description lines, and a line cut short before its
// closing parenthesis, are passed over. "This machine does not have any
// snapshots" gives none.
std::vector<SNAPSHOT_ENTRY> parse_snapshot_listing(const std::string& output);

// The identifier in the take's "Snapshot taken. UUID: U" line, or "" when
// the answer has none (older releases print only the progress).
std::string taken_snapshot_uuid(const std::string& output);

#endif  // VM_SNAPSHOT_LISTING_H_
