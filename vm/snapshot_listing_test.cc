/*
 * Checks both readers against stored samples of the tool's output and short handmade texts: nested
 * and current snapshots, carriage returns, cut lines and look-alikes.
 */
#include "vm/snapshot_listing.h"

#include <gtest/gtest.h>

#include "vm/vm_test_util.h"

namespace {

// Flattens entries to "name|uuid;", with "|*" before the semicolon for the current one, so a case
// can state names, order and mark in one string.
std::string entries_text(const std::vector<SNAPSHOT_ENTRY>& entries) {
  std::string text;
  for (const SNAPSHOT_ENTRY& e : entries)
    text += e.name + "|" + e.uuid + (e.current ? "|*" : "") + ";";
  return text;
}

TEST(SnapshotListing, SamplesAndCutLines) {
  const struct {
    const char* file;  // a sample, or the text itself when no sample has that name
    const char* entries;
  } cases[] = {
      {"snapshot-list-7.2-one.txt", "apres-installation|f1641156-7c15-4a98-9b5a-9567718e4d46|*;"},
      {"snapshot-list-nested-derived.txt",
       "s1|11111111-1111-1111-1111-111111111111;s2|22222222-2222-2222-2222-222222222222;"
       "s3|33333333-3333-3333-3333-333333333333|*;"},
      {"snapshot-list-older-desc-newline.txt", "1_os_init|31863d6f-8d58-4d58-aa2e-01aed147602c|*;"},
      {"snapshot-list-none.txt", ""},
      {"   Name: tavix_60 (UUID: 1111)\n   Name: tavix_120 (UUID: 22", "tavix_60|1111;"},
      {"   Name: tavix_60 (UUID: 1111) *\r\n", "tavix_60|1111|*;"},
      {"   Name: a (b) (UUID: 1111)\n", "a (b)|1111;"},
      {"   Description: Name: x (UUID: 9)\n   Name: (UUID: )\n   Name: y (UUID: 1) extra\n", ""},
  };
  for (const auto& c : cases) {
    std::string text = vm_test::sample(c.file);
    // An empty sample means the case's first field is the listing itself.
    if (text.empty()) text = c.file;
    EXPECT_EQ(entries_text(parse_snapshot_listing(text)), c.entries) << c.file;
  }
}

TEST(SnapshotListing, TakenUuid) {
  EXPECT_EQ(taken_snapshot_uuid(vm_test::sample("snapshot-take-success.txt")),
            "f1641156-7c15-4a98-9b5a-9567718e4d46");
  EXPECT_EQ(taken_snapshot_uuid("0%...10%...100%\n"), "");
  // The line end and the blank before it must both be stripped from the identifier.
  EXPECT_EQ(taken_snapshot_uuid("Snapshot taken. UUID: abc \r\n"), "abc");
}

}  // namespace
