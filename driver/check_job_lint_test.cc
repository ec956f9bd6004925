// The job checker's reading of vbox_job.xml in plain words: one case per
// kind of mistake, with the exact sentence it gives.
#include "driver/check_job_lint.h"

#include <gtest/gtest.h>

#include "driver/check_job_capture.h"
#include "driver/check_job_file.h"
#include "job/vbox_job.h"
#include "job/vbox_job_keys.h"
#include "lib/lib_test_util.h"

namespace {

// Ends each sentence with a newline, so an empty list gives an empty string and a job without
// mistakes compares equal to "". Comparing the joined text also fixes the number of sentences and
// their order, which matters for the port_forward case that gives two.
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// Lints body as a file in a temporary directory of its own. The result is returned by value and
// holds its own strings, so it does not depend on the directory once dir goes out of scope.
// EXPECT_TRUE is used because the ASSERT macros return without a value, which a function with a
// result does not allow.
JOB_FILE_LINT lint(const std::string& body) {
  lib_test::TempDir dir;
  const std::string path = dir / "vbox_job.xml";
  EXPECT_TRUE(lib_test::write_file(path, body));
  return lint_job_file(path);
}

// Accepted values stand beside refused ones to fix the limits: memory_size_mb takes 4 but not
// -512, and a guest port takes 0x50 but not 80.5. A misspelling near a known key gets a
// suggestion, while `colour` gets none.
TEST(CheckJobLintTest, MistakesInPlainWords) {
  static const struct {
    const char* inside;  // the lines between <vbox_job> (line 1) and </vbox_job>
    // The expected sentences as joined() gives them, each with its newline; empty when the lines
    // are accepted.
    const char* problems;
  } cases[] = {
      {"  <os_name>Linux26_64</os_name>\n  <memory_size_mb>512</memory_size_mb>\n", ""},
      {"  <os_name>Linux26_64</os_name>\n  <memory_sise_mb>512</memory_sise_mb>\n",
       "unknown element `memory_sise_mb` (line 3); did you mean `memory_size_mb`?\n"},
      {"  <colour>blue</colour>\n", "unknown element `colour` (line 2)\n"},
      {"  <memory_size_mb>512MB</memory_size_mb>\n",
       "memory_size_mb (line 2): `512MB` is not a number\n"},
      {"  <memory_size_mb>-512</memory_size_mb>\n",
       "memory_size_mb (line 2): `-512` must be at least 4\n"},
      {"  <memory_size_mb>4</memory_size_mb>\n", ""},
      {"  <memory_size_mb>nan</memory_size_mb>\n",
       "memory_size_mb (line 2): `nan` is not a number\n"},
      {"  <memory_size_mb/>\n",
       "memory_size_mb (line 2): has no value: write <memory_size_mb>NUMBER</memory_size_mb>\n"},
      {"  <job_duration>-1</job_duration>\n", "job_duration (line 2): `-1` must be at least 0\n"},
      {"  <pf_host_port>70000</pf_host_port>\n",
       "pf_host_port (line 2): `70000` must be from 0 to 65535\n"},
      {"  <pf_guest_port>80.5</pf_guest_port>\n",
       "pf_guest_port (line 2): `80.5` is not a whole number\n"},
      {"  <pf_guest_port>0x50</pf_guest_port>\n", ""},  // the parser takes base 0
      {"  <enable_network>yes</enable_network>\n",
       "enable_network (line 2): `yes` is not a number: write <enable_network/> or 1 for yes, 0 "
       "for no\n"},
      {"  <enable_network/>\n  <enable_floppyio>1</enable_floppyio>\n", ""},
      {"  <port_forward>\n    <hots_port>8080</hots_port>\n    <guest_port>80</guest_port>\n"
       "  </port_forward>\n",
       "unknown element `hots_port` in port_forward (line 3); did you mean `host_port`?\n"
       "port_forward (line 2) has no host_port: the rule forwards nothing\n"},
      {"  <port_forward><host_port>8080</host_port><guest_port>80</guest_port></port_forward>\n",
       ""},
      {"  stray text\n", "text `stray text` outside any setting (line 2)\n"},
      {"  <!-- <memory_sise_mb>1</memory_sise_mb> -->\n", ""},
      {"  <unknown><memory_sise_mb>1</memory_sise_mb></unknown>\n",
       "unknown element `unknown` (line 2)\n"},  // what is inside is not looked at
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inside);
    const JOB_FILE_LINT r = lint(std::string("<vbox_job>\n") + c.inside + "</vbox_job>\n");
    // A file that is not well-formed has no problems listed, so without this check a case that
    // expects none could pass for the wrong reason.
    EXPECT_EQ(r.not_well_formed, "");
    EXPECT_EQ(joined(r.problems), c.problems);
  }
}

TEST(CheckJobLintTest, FilesThatAreNotWellFormed) {
  static const struct {
    // A whole file, root included, because some cases break the root's own tags.
    const char* file;
    const char* why;
  } cases[] = {
      {"<vbox_job>\n  <os_name>Linux26_64</osname>\n</vbox_job>\n",
       "end tag </osname> (line 2) does not close <os_name> (line 2)"},
      {"<vbox_job>\n  <os_name>Linux26_64</os_name>\n", "<vbox_job> (line 1) is never closed"},
      {"<vbox_job>\n</vbox_job>\n</vbox_job>\n", "end tag </vbox_job> (line 3) closes no element"},
      {"<?xml version=\"1.0\"?>\n<vbox_job>\n  <job_duration>\n    <x>1</y>\n  </job_duration>\n"
       "</vbox_job>\n",
       "end tag </y> (line 4) does not close <x> (line 4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(lint(c.file).not_well_formed, c.why);
  }
}

// The keys the checker knows are the keys the job's parser reads and the
// settings table shows: a key added to one and not the others fails here.
TEST(CheckJobLintTest, KeysAreTheParsersAndTheSettingsTables) {
  lib_test::ScopedSlot slot;
  ASSERT_TRUE(slot.ok());
  for (const JOB_KEY& k : vbox_job_keys()) {
    SCOPED_TRACE(k.name);
    // A port rule needs its two ports inside the element, and a text key gets a word. The
    // remaining kinds share "7", which has to be acceptable to the parser for each of them.
    const std::string value = k.kind == KEY_RULE
                                  ? "<host_port>8080</host_port><guest_port>80</guest_port>"
                              : k.kind == KEY_TEXT ? "text"
                                                   : "7";
    slot.write("vbox_job.xml", std::string("<vbox_job><") + k.name + ">" + value + "</" + k.name +
                                   "></vbox_job>\n");
    // A new job and an empty note list for each key, so that a note can come from this key alone.
    VBOX_JOB job;
    std::vector<PARSER_NOTE> notes;
    ASSERT_EQ(read_job_file(job, notes), 0);
    // A key the parser does not read is expected to leave a note. The message after << is
    // evaluated on failure alone, when notes has a first entry.
    EXPECT_TRUE(notes.empty()) << notes[0].message;
  }
  // Every key of the settings table (its first column) is a known key.
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  // A default job is enough here, because the rows are compared by key and not by value.
  print_settings(VBOX_JOB(), f);
  // A stream that was written must be repositioned before it is read, and the reading has to start
  // at the first row.
  rewind(f);
  char line[512];
  int rows = 0;
  while (fgets(line, sizeof line, f)) {
    char key[128];
    // The width 127 leaves room for the terminating null in key. A blank line yields no word and
    // fails here, so the table may hold nothing but rows.
    ASSERT_EQ(sscanf(line, " %127s", key), 1) << line;
    EXPECT_NE(find_job_key(vbox_job_keys(), key), nullptr) << key;
    rows++;
  }
  fclose(f);
  // The loop catches a row whose key is unknown; the count catches a known key that has no row.
  EXPECT_EQ(static_cast<size_t>(rows), vbox_job_keys().size());
}

}  // namespace
