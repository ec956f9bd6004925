/*
 * Checks how a job file becomes a VBOX_JOB record and which log lines it causes on the way. Most
 * tests go through parse_body(), which wraps their elements in the root, parses them into the
 * fixture's record and leaves the log in two forms: whole, and as a list of the unexpected items.
 * Tests about the file itself, such as links, special files or a wrong root, write it themselves
 * and call parse() directly. The last group covers read_hypervisor_key(), which must find its key
 * without logging.
 */
#include "job/vbox_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "lib/error_codes.h"
#include "lib/lib_test_util.h"

namespace {

using lib_test::ScopedSlot;
using lib_test::StderrCapture;
using lib_test::write_file;

// What stands between the time stamp and the item in a log line; parse_body() cuts at its end, so
// it must match the message in VBOX_JOB::parse() to the last blank.
const char kUnexpected[] = "VBOX_JOB::parse(): unexpected text ";

// job_ lives for the whole test and is not cleared between calls of parse_body(), so fields add up
// over several parses, while log_ and unexpected_ describe the latest one.
class VboxJobTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(slot_.ok()); }

  // Parses a vbox_job.xml holding body inside the root element; the
  // unexpected-text items logged land in `unexpected`.
  int parse_body(const std::string& body) {
    write_file("vbox_job.xml", "<vbox_job>\n" + body + "</vbox_job>\n");
    // Started after the file is written and read right after the parse, so the text holds the
    // lines of this parse.
    StderrCapture capture;
    int rc = job_.parse();
    log_ = capture.text();
    std::istringstream in(log_);
    std::string line;
    unexpected_.clear();
    while (std::getline(in, line)) {
      // Lines without the prefix, such as the closing count, stay out of unexpected_ and are found
      // in log_ alone.
      size_t at = line.find(kUnexpected);
      if (at != std::string::npos) unexpected_.push_back(line.substr(at + strlen(kUnexpected)));
    }
    return rc;
  }

  ScopedSlot slot_;
  VBOX_JOB job_;
  std::string log_;
  std::vector<std::string> unexpected_;
};

TEST_F(VboxJobTest, RootOnlyGivesDefaults) {
  // The record was set up by its constructor, and an empty root changes nothing in it, so these
  // are the defaults a job gets for keys it leaves out.
  ASSERT_EQ(0, parse_body(""));
  EXPECT_EQ("", job_.os_name);
  EXPECT_EQ("ide", job_.vm_disk_controller_type);
  EXPECT_EQ("PIIX4", job_.vm_disk_controller_model);
  EXPECT_EQ(600, job_.minimum_checkpoint_interval);
  EXPECT_EQ(0, job_.memory_size_mb);
  EXPECT_EQ(0, job_.job_duration);
  EXPECT_FALSE(job_.enable_network);
  EXPECT_FALSE(job_.disable_automatic_checkpoints);
  EXPECT_TRUE(job_.port_forwards.empty());
  EXPECT_TRUE(job_.copy_to_shared.empty());
  EXPECT_TRUE(unexpected_.empty());
  EXPECT_EQ("", log_);
}

TEST_F(VboxJobTest, EveryKeyIsRead) {
  // Covers the forms a value can take: a flag as an empty element, as 1 and as 0, a fraction, an
  // entity that must be decoded, and a port in hexadecimal.
  ASSERT_EQ(0,
            parse_body("<os_name>Linux26_64</os_name>\n"
                       "<vm_disk_controller_type>sata</vm_disk_controller_type>\n"
                       "<vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n"
                       "<memory_size_mb>2048</memory_size_mb>\n"
                       "<job_duration>86400</job_duration>\n"
                       "<minimum_checkpoint_interval>900.5</minimum_checkpoint_interval>\n"
                       "<fraction_done_filename>progress &amp; more</fraction_done_filename>\n"
                       "<enable_network/>\n<enable_shared_directory>1</enable_shared_directory>\n"
                       "<enable_cern_dataformat>0</enable_cern_dataformat>\n"
                       "<network_bridged_mode/><enable_scratch_directory/><enable_floppyio/>\n"
                       "<enable_cache_disk/><enable_isocontextualization/><enable_remotedesktop/>\n"
                       "<enable_zuno/><enable_graphics_support/><enable_vm_savestate_usage/>\n"
                       "<disable_automatic_checkpoints/>\n"
                       "<pf_guest_port>80</pf_guest_port><pf_host_port>0x1F90</pf_host_port>\n"
                       "<temporary_exit_trigger_file>tx</temporary_exit_trigger_file>\n"
                       "<intermediate_upload_file>up1</intermediate_upload_file>\n"
                       "<hypervisor>virtualbox qemu</hypervisor>\n"));
  EXPECT_EQ("Linux26_64", job_.os_name);
  EXPECT_EQ("virtualbox qemu", job_.hypervisor);
  EXPECT_EQ("sata", job_.vm_disk_controller_type);
  EXPECT_EQ("IntelAHCI", job_.vm_disk_controller_model);
  EXPECT_EQ(2048, job_.memory_size_mb);
  EXPECT_EQ(86400, job_.job_duration);
  EXPECT_EQ(900.5, job_.minimum_checkpoint_interval);
  EXPECT_EQ("progress & more", job_.fraction_done_filename);
  EXPECT_TRUE(job_.enable_network);
  EXPECT_TRUE(job_.enable_shared_directory);
  EXPECT_FALSE(job_.enable_cern_dataformat);
  bool flags[] = {job_.network_bridged_mode,
                  job_.enable_scratch_directory,
                  job_.enable_floppyio,
                  job_.enable_cache_disk,
                  job_.enable_isocontextualization,
                  job_.enable_remotedesktop,
                  job_.enable_zuno,
                  job_.enable_graphics_support,
                  job_.enable_vm_savestate_usage,
                  job_.disable_automatic_checkpoints};
  // The index in the message tells which entry of the array failed, counting from 0: flag 3 is
  // enable_cache_disk.
  for (size_t i = 0; i < sizeof(flags) / sizeof(flags[0]); i++)
    EXPECT_TRUE(flags[i]) << "flag " << i;
  EXPECT_EQ(80, job_.pf_guest_port);
  // 0x1F90 is 4096 + 3840 + 144 = 8080; whole numbers may be given in any base that strtol
  // recognises by prefix.
  EXPECT_EQ(8080, job_.pf_host_port);
  EXPECT_EQ("tx", job_.temporary_exit_trigger_file);
  ASSERT_EQ(1u, job_.intermediate_upload_files.size());
  EXPECT_EQ("up1", job_.intermediate_upload_files[0].file_name);
  EXPECT_FALSE(job_.intermediate_upload_files[0].reported);
  EXPECT_FALSE(job_.intermediate_upload_files[0].ignore);
  EXPECT_TRUE(unexpected_.empty()) << log_;
}

TEST_F(VboxJobTest, LastOccurrenceWinsAndListsKeepFileOrder) {
  // Repeats are mixed with other keys on purpose: a single value must be replaced ("second",
  // 1024), while a list must grow in file order even when its elements are not adjacent.
  ASSERT_EQ(
      0, parse_body("<completion_trigger_file>first</completion_trigger_file>\n"
                    "<copy_to_shared>a</copy_to_shared>\n"
                    "<completion_trigger_file>second</completion_trigger_file>\n"
                    "<copy_to_shared>b</copy_to_shared><copy_to_shared>c</copy_to_shared>\n"
                    "<trickle_trigger_file>t1</trickle_trigger_file>\n"
                    "<trickle_trigger_file>t2</trickle_trigger_file>\n"
                    "<memory_size_mb>512</memory_size_mb><memory_size_mb>1024</memory_size_mb>\n"));
  EXPECT_EQ("second", job_.completion_trigger_file);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), job_.copy_to_shared);
  EXPECT_EQ((std::vector<std::string>{"t1", "t2"}), job_.trickle_trigger_files);
  EXPECT_EQ(1024, job_.memory_size_mb);
}

TEST_F(VboxJobTest, UnexpectedItemsAreLoggedOneLineEach) {
  // A known key with a bad value logs its two tags but not the value, since the reader has
  // consumed the text. An unknown element logs its text as well. The last row is a complete rule
  // and must log nothing.
  static const struct {
    const char* body;
    std::vector<std::string> logged;
  } cases[] = {
      {"<memory_size_mb>lots</memory_size_mb>\n", {"memory_size_mb", "/memory_size_mb"}},
      {"<foo>bar</foo>\n", {"foo", "bar", "/foo"}},
      {"stray words\n", {"stray words"}},
      {"<enable_network>yes</enable_network>\n", {"enable_network", "/enable_network"}},
      {"<port_forward><host_port>1</host_port><guest_port>2</guest_port>"
       "</port_forward>\n",
       {}},
  };
  for (const auto& c : cases) {
    // parse() does not clear the record, and clear() would keep two of the lists, so each row
    // starts from a newly built one.
    VBOX_JOB fresh;
    job_ = fresh;
    // A value that does not convert leaves the field as it was.
    job_.memory_size_mb = 512;
    EXPECT_EQ(0, parse_body(c.body)) << c.body;
    EXPECT_EQ(c.logged, unexpected_) << c.body;
    EXPECT_EQ(512, job_.memory_size_mb) << c.body;
  }
}

TEST_F(VboxJobTest, LogLinesCarryTheWrapperPrefix) {
  ASSERT_EQ(0, parse_body("<foo/>\n"));
  // "YYYY-MM-DD HH:MM:SS (pid): message\n"
  const std::string rest =
      " (" + std::to_string(getpid()) + "): VBOX_JOB::parse(): unexpected text foo/\n";
  // The stamp "YYYY-MM-DD HH:MM:SS" has 19 characters. Checking the total length first keeps the
  // substr() calls below within the text and proves that there is just one line.
  ASSERT_EQ(19 + rest.size(), log_.size()) << log_;
  EXPECT_EQ(rest, log_.substr(19));
  const std::string stamp = log_.substr(0, 19);
  for (size_t i = 0; i < stamp.size(); i++) {
    // The pattern is indexed by position: where it has a 0, any digit will do; elsewhere the dash,
    // blank or colon must match exactly.
    const char expected = "0000-00-00 00:00:00"[i];
    if (expected == '0') {
      EXPECT_TRUE(isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
    } else {
      EXPECT_EQ(expected, stamp[i]) << stamp;
    }
  }
}

TEST_F(VboxJobTest, RejectsWrongRootAndTruncatedFile) {
  write_file("vbox_job.xml", "<other>\n</other>\n");
  EXPECT_EQ(E_XML_SYNTAX, job_.parse());

  // The file stops inside memory_size_mb. os_name was complete before that point, so it must be
  // set in spite of the error.
  write_file("vbox_job.xml", "<vbox_job>\n<os_name>Debian</os_name>\n<memory_size_mb>64");
  EXPECT_EQ(E_XML_SYNTAX, job_.parse());
  EXPECT_EQ("Debian", job_.os_name);
}

TEST_F(VboxJobTest, MissingFileIsNamedInTheLogWithTheReason) {
  // Two lines are expected, the first naming the job file and the second giving the system's
  // reason.
  StderrCapture capture;
  EXPECT_EQ(E_FOPEN, job_.parse());
  const std::string log = capture.text();
  EXPECT_NE(std::string::npos, log.find("): VBOX_JOB::parse(): can't open job file vbox_job.xml\n"))
      << log;
  EXPECT_NE(std::string::npos,
            log.find("): VBOX_JOB::parse(): open('vbox_job.xml'): No such file or directory\n"))
      << log;
}

// A FIFO would block the reader in open() for ever; nothing but a regular
// file is read.
TEST_F(VboxJobTest, OnlyARegularFileIsRead) {
  ASSERT_EQ(0, mkfifo("fifo", 0600));
  ASSERT_EQ(0, mkdir("dir", 0700));
  // The FIFO is tried in place and through a link. The directory and /dev/null are only linked, so
  // the device itself is never moved.
  static const struct {
    const char* make;  // what vbox_job.xml is
    bool link;         // a symbolic link to it rather than it
  } cases[] = {{"fifo", false}, {"fifo", true}, {"dir", true}, {"/dev/null", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.make) + (c.link ? " (link)" : ""));
    // Removes the link of the row before. The result is ignored because in the first row, and
    // after a rename back, there is nothing to remove.
    unlink("vbox_job.xml");
    if (c.link) {
      ASSERT_EQ(0, symlink(c.make, "vbox_job.xml"));
    } else {
      ASSERT_EQ(0, rename(c.make, "vbox_job.xml"));
    }
    StderrCapture capture;
    EXPECT_EQ(E_FOPEN, job_.parse());
    EXPECT_EQ((std::vector<std::string>{"can't open job file vbox_job.xml",
                                        "'vbox_job.xml' is not a regular file"}),
              capture.after("VBOX_JOB::parse(): "));
    if (!c.link) {
      // Gives the FIFO its own name again, since the next row links to it.
      ASSERT_EQ(0, rename("vbox_job.xml", c.make));
    }
  }
}

// Text from the job file must not start a line of its own in the log nor
// reach the terminal of whoever reads it.
TEST_F(VboxJobTest, OutsideTextCannotForgeLogLines) {
  // The newline, escape and carriage return must appear as \x0a, \x1b and \x0d, while the tab
  // stays as it is.
  ASSERT_EQ(0, parse_body("<foo>a\n2026-12-22 08:00:00 (1): forged\x1b[2J\r\tb</foo>\n"));
  EXPECT_EQ((std::vector<std::string>{
                "foo", "a\\x0a2026-12-22 08:00:00 (1): forged\\x1b[2J\\x0d\tb", "/foo"}),
            unexpected_);
  // Three items make three line ends; a fourth would mean that the newline in the text had started
  // a line of its own.
  EXPECT_EQ(3, std::count(log_.begin(), log_.end(), '\n')) << log_;

  // The path from a soft-link file is outside text too.
  write_file("vbox_job.xml", "<soft_link>gone&#10;2026-12-22 forged</soft_link>\n");
  StderrCapture capture;
  EXPECT_EQ(E_FOPEN, job_.parse());
  EXPECT_EQ(std::vector<std::string>{"gone\\x0a2026-12-22 forged"},
            capture.after("VBOX_JOB::parse(): can't open job file "));
}

TEST_F(VboxJobTest, AFloodOfUnexpectedItemsIsSummarised) {
  std::string body;
  for (int i = 0; i < 1000; i++) body += "<x/>";
  // 1000 unknown elements give 100 lines and one line counting the other 900, 101 in all. The
  // os_name behind them shows that parsing goes on after the logging has stopped.
  ASSERT_EQ(0, parse_body(body + "<os_name>still read</os_name>"));
  EXPECT_EQ(100u, unexpected_.size());
  EXPECT_EQ("still read", job_.os_name);
  EXPECT_EQ(101, std::count(log_.begin(), log_.end(), '\n')) << log_.substr(0, 300);
  EXPECT_NE(std::string::npos,
            log_.find("): VBOX_JOB::parse(): 900 more unexpected items not logged\n"));

  // The count is per file: the next parse logs again.
  ASSERT_EQ(0, parse_body("<y/>"));
  EXPECT_EQ(std::vector<std::string>{"y/"}, unexpected_);
}

TEST_F(VboxJobTest, SoftLinkFileIsFollowed) {
  ASSERT_EQ(0, mkdir("project", 0755));
  ASSERT_EQ(0, mkdir("slot", 0755));
  ASSERT_EQ(0, mkdir("slot/0", 0755));
  write_file("project/job.xml", "<vbox_job><os_name>Linked</os_name></vbox_job>\n");
  // The blanks around the path must be trimmed, or the name would not open.
  write_file("slot/0/vbox_job.xml", "<soft_link> ../../project/job.xml </soft_link>\n");
  // The target is relative, so the test moves to where ../../project leads to the project
  // directory. The second half writes its vbox_job.xml here too.
  ASSERT_EQ(0, chdir("slot/0"));
  EXPECT_EQ(0, job_.parse());
  EXPECT_EQ("Linked", job_.os_name);

  write_file("vbox_job.xml", "<soft_link>../../project/gone.xml</soft_link>\n");
  StderrCapture capture;
  EXPECT_EQ(E_FOPEN, job_.parse());
  // The log must name the missing target, not the link file that was found.
  EXPECT_EQ(std::vector<std::string>{"../../project/gone.xml"},
            capture.after("VBOX_JOB::parse(): can't open job file "));
}

TEST_F(VboxJobTest, ClearKeepsOnlyTheTwoNameLists) {
  // Fills both kept lists along with fields that must go back to their defaults, so that clear()
  // is tested in both directions.
  ASSERT_EQ(0,
            parse_body(
                "<os_name>x</os_name><copy_to_shared>a</copy_to_shared>"
                "<trickle_trigger_file>t</trickle_trigger_file>"
                "<intermediate_upload_file>u</intermediate_upload_file>"
                "<minimum_checkpoint_interval>5</minimum_checkpoint_interval>"
                "<port_forward><host_port>1</host_port><guest_port>2</guest_port></port_forward>"));
  job_.clear();
  EXPECT_EQ("", job_.os_name);
  EXPECT_EQ(600, job_.minimum_checkpoint_interval);
  EXPECT_TRUE(job_.port_forwards.empty());
  EXPECT_TRUE(job_.intermediate_upload_files.empty());
  EXPECT_EQ(1u, job_.copy_to_shared.size());
  EXPECT_EQ(1u, job_.trickle_trigger_files.size());
}

}  // namespace

namespace {

// The driver's early, quiet look at the hypervisor key.
TEST(ReadHypervisorKey, TakesTheKeyAloneAndLogsNothing) {
  // The second row has an element that a full parse would log. The third holds the word only as
  // text, the fourth has the key behind the root's end, the fifth a wrong root, and the sixth
  // breaks off inside the value; these four must give "", as must the absent file.
  static const struct {
    const char* file;  // null: no vbox_job.xml at all
    const char* value;
  } cases[] = {
      {"<vbox_job><os_name>x</os_name><hypervisor>qemu</hypervisor></vbox_job>", "qemu"},
      {"<vbox_job><bogus>1</bogus><hypervisor>virtualbox qemu</hypervisor></vbox_job>",
       "virtualbox qemu"},
      {"<vbox_job><os_name>hypervisor</os_name></vbox_job>", ""},
      {"<vbox_job></vbox_job><hypervisor>qemu</hypervisor>", ""},
      {"<other><hypervisor>qemu</hypervisor></other>", ""},
      {"<vbox_job><hypervisor>qemu", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    // Each row gets its own slot, so the row without a file cannot find the one written by the row
    // before.
    lib_test::ScopedSlot slot;
    ASSERT_TRUE(slot.ok());
    if (c.file) lib_test::write_file("vbox_job.xml", c.file);
    lib_test::StderrCapture capture;
    EXPECT_EQ(c.value, read_hypervisor_key()) << (c.file ? c.file : "(no file)");
    EXPECT_EQ("", capture.text()) << (c.file ? c.file : "(no file)");
  }
}

}  // namespace
