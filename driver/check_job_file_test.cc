// The job checker's reading of vbox_job.xml: the parser's own lines, each
// at the file line that holds what it is about.
#include "driver/check_job_file.h"

#include <gtest/gtest.h>

#include "job/vbox_job.h"
#include "lib/error_codes.h"
#include "lib/lib_test_util.h"

namespace {

// One string for all notes lets a test compare their order, count and line numbers at once, and a
// failure shows the whole list.
std::string notes_text(const std::vector<PARSER_NOTE>& notes) {
  std::string s;
  for (const PARSER_NOTE& n : notes) s += std::to_string(n.line) + ": " + n.message + "\n";
  return s;
}

// One file mixes the kinds of mistakes the parser logs, with valid settings and a two-line comment
// between them, so that a line count that slips shows up in the later numbers.
TEST(CheckJobFileTest, ParserLinesCarryTheirFileLines) {
  lib_test::ScopedSlot slot;
  ASSERT_TRUE(slot.ok());
  slot.write("vbox_job.xml",
             "<?xml version=\"1.0\"?>\n"
             "<vbox_job>\n"
             "  <memory_sise_mb>512</memory_sise_mb>\n"  // 3: a misspelt key
             "  <os_name>Linux26_64</os_name>\n"
             "  <!-- a comment\n"
             "       over two lines -->\n"
             "  <job_duration>\n"  // 7: letters in a number
             "    ten hours\n"
             "  </job_duration>\n"  // 9
             "  <port_forward>\n"
             "    <guest_port>80</guest_port>\n"
             "    <hots_port>8080</hots_port>\n"  // 12
             "  </port_forward>\n"                // 13: no host port
             "  stray text\n"                     // 14
             "</vbox_job>\n");
  VBOX_JOB job;
  std::vector<PARSER_NOTE> notes;
  // Set up before the read, so anything that read_job_file lets through to standard error is
  // caught here.
  lib_test::StderrCapture err;
  ASSERT_EQ(read_job_file(job, notes), 0);
  EXPECT_EQ(err.text(), "");  // shown by the checker, not logged
  EXPECT_EQ(notes_text(notes),
            "3: VBOX_JOB::parse(): unexpected text memory_sise_mb\n"
            "3: VBOX_JOB::parse(): unexpected text 512\n"
            "3: VBOX_JOB::parse(): unexpected text /memory_sise_mb\n"
            "7: VBOX_JOB::parse(): unexpected text job_duration\n"
            "9: VBOX_JOB::parse(): unexpected text /job_duration\n"
            "12: VBOX_PORT_FORWARD::parse(): unexpected text hots_port\n"
            "12: VBOX_PORT_FORWARD::parse(): unexpected text 8080\n"
            "12: VBOX_PORT_FORWARD::parse(): unexpected text /hots_port\n"
            "13: VBOX_PORT_FORWARD::parse(): unspecified host port\n"
            "14: VBOX_JOB::parse(): unexpected text stray text\n");
  // The valid key after the bad one still has to arrive, while the misspelt memory key must leave
  // its setting at 0.
  EXPECT_EQ(job.os_name, "Linux26_64");
  EXPECT_EQ(job.memory_size_mb, 0);
}

TEST(CheckJobFileTest, FilesThatCannotBeUsed) {
  static const struct {
    const char* name;
    const char* content;  // null: vbox_job.xml is a directory
    int rc;
    const char* note;  // part of the first parser line
  } cases[] = {
      {"missing", "", E_FOPEN, "can't open job file vbox_job.xml"},
      {"directory", nullptr, E_FOPEN, "can't open job file vbox_job.xml"},
      {"wrong root", "<job>\n</job>\n", E_XML_SYNTAX, nullptr},
      {"no end tag", "<vbox_job>\n  <os_name>x</os_name>\n", E_XML_SYNTAX, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib_test::ScopedSlot slot;
    ASSERT_TRUE(slot.ok());
    // Null makes a directory of that name, and an empty string creates nothing at all, which is
    // the missing file; other content is written as it stands.
    if (!c.content) {
      ASSERT_EQ(mkdir("vbox_job.xml", 0755), 0);
    } else if (c.content[0]) {
      slot.write("vbox_job.xml", c.content);
    }
    // Job and notes are made anew for each case, so nothing from an earlier failure can satisfy a
    // later check.
    VBOX_JOB job;
    std::vector<PARSER_NOTE> notes;
    EXPECT_EQ(read_job_file(job, notes), c.rc);
    if (c.note) {
      // Has to be an ASSERT, because the next lines index notes[0].
      ASSERT_FALSE(notes.empty());
      EXPECT_NE(notes[0].message.find(c.note), std::string::npos) << notes[0].message;
      EXPECT_EQ(notes[0].line, 0);  // about the file, not a line of it
    } else {
      // For these two files the parser's return code is the only sign of failure; it logs nothing.
      EXPECT_EQ(notes_text(notes), "");
    }
  }
}

TEST(CheckJobFileTest, SettingsTableMarksDefaults) {
  lib_test::ScopedSlot slot;
  ASSERT_TRUE(slot.ok());
  // Two list elements check that each gets a row of its own, and the control character in the
  // second checks that file text is escaped before it is printed.
  slot.write("vbox_job.xml",
             "<vbox_job><memory_size_mb>2048</memory_size_mb>"
             "<vm_disk_controller_model>PIIX4</vm_disk_controller_model>"
             "<copy_to_shared>a</copy_to_shared><copy_to_shared>b\x1b</copy_to_shared>"
             "<port_forward><host_port>8080</host_port><guest_port>80</guest_port>"
             "<is_remote/></port_forward></vbox_job>");
  VBOX_JOB job;
  std::vector<PARSER_NOTE> notes;
  ASSERT_EQ(read_job_file(job, notes), 0);
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  print_settings(job, f);
  rewind(f);
  std::string table;
  char buf[256];
  while (fgets(buf, sizeof(buf), f)) table += buf;
  fclose(f);
  // The rows include the line end, so a star that is missing or one too many fails the search. The
  // padding is part of the match too: keys are filled to 30 characters and followed by one space.
  for (const char* row : {
           "  memory_size_mb                 2048\n",
           // Written out, but the value the job has anyway.
           "  vm_disk_controller_model       PIIX4 *\n",
           "  minimum_checkpoint_interval    600 *\n",
           "  os_name                        \"\" *\n",
           "  copy_to_shared                 a\n",
           "  copy_to_shared                 b\\x1b\n",  // shown safely
           "  port_forward                   host 8080 -> guest 80 (every address)\n",
           "  trickle_trigger_file           (none) *\n",
       }) {
    EXPECT_NE(table.find(row), std::string::npos) << row << table;
  }
}

}  // namespace
