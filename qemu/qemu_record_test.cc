/*
 * Checks that a record survives being written and read back, and that bad input is refused without
 * side effects. One filled record serves throughout as the expected value. The file written from
 * it first must still be readable at the end, after several refused writes to the same path.
 */
#include "qemu/qemu_record.h"

#include <gtest/gtest.h>

#include "lib/error_codes.h"
#include "lib/lib_test_util.h"

namespace {

TEST(QemuRecord, RoundTripAndRefusals) {
  lib_test::ScopedSlot slot;
  ASSERT_TRUE(slot.ok());
  QEMU_RECORD r;
  // The embedded quotes must be escaped in the JSON and come back unchanged.
  r.command_line = {"qemu-system-x86_64", "-name", "a \"b\""};
  r.pid = 4711;
  r.qmp_socket = "tavix_x/qmp.sock";
  r.disk_format = "vdi";
  ASSERT_EQ(write_qemu_record("rec.json", r), 0);
  QEMU_RECORD back;
  ASSERT_EQ(read_qemu_record("rec.json", back), 0);
  EXPECT_EQ(back.command_line, r.command_line);
  EXPECT_EQ(back.pid, 4711);
  EXPECT_EQ(back.qmp_socket, r.qmp_socket);
  EXPECT_EQ(back.disk_format, "vdi");

  static const struct {
    const char* text;
    int rc;
  } cases[] = {
      {"", E_XML_SYNTAX},
      {"[1]", E_XML_SYNTAX},
      {"{\"pid\": 3}", E_XML_SYNTAX},
      {"{\"command_line\": []}", E_XML_SYNTAX},
      {"{\"command_line\": [\"q\", 3]}", E_XML_SYNTAX},
      {"{\"command_line\": [\"q\"], \"pid\": \"7\"}", E_XML_SYNTAX},
      {"{\"command_line\": [\"q\"], \"pid\": -1}", E_XML_SYNTAX},
      {"{\"command_line\": [\"q\"], \"qmp_socket\": 1}", E_XML_SYNTAX},
      {"{\"command_line\": [\"q\"]", E_XML_SYNTAX},
      {"{\"command_line\": [\"q\"]}", 0},
  };
  for (const auto& c : cases) {
    slot.write("bad.json", c.text);
    // Starting from a filled record makes a partial read visible: with pid "7" or -1 the command
    // line has already parsed, yet 4711 must remain.
    QEMU_RECORD kept = r;
    EXPECT_EQ(read_qemu_record("bad.json", kept), c.rc) << c.text;
    if (c.rc) {
      EXPECT_EQ(kept.pid, 4711) << "untouched on failure: " << c.text;
    }
  }
  EXPECT_EQ(read_qemu_record("missing.json", back), E_FOPEN);

  // Bytes that are not UTF-8 (a disk or slot name from outside) are
  // refused, not thrown on or replaced; the record on disk stays as it was.
  for (int field = 0; field < 3; field++) {
    // Each pass spoils one field of a fresh copy, so a refusal can come only from that field's own
    // check.
    QEMU_RECORD odd = r;
    // The byte 0xff occurs nowhere in valid UTF-8; the dot ends the hex escape.
    const std::string bad = "disk\xff.vdi";
    if (field == 0) odd.command_line.push_back(bad);
    if (field == 1) odd.qmp_socket = bad;
    if (field == 2) odd.disk_format = bad;
    EXPECT_EQ(write_qemu_record("rec.json", odd), E_INVALID_PARAMETER) << field;
    ASSERT_EQ(read_qemu_record("rec.json", back), 0);
    EXPECT_EQ(back.command_line, r.command_line) << field;
  }
}

}  // namespace
