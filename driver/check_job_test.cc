// guestkeeper --check-job as a whole: its command line, its exit status
// and the identity the plan is made for.
#include "driver/check_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "formats/init_data_writer.h"
#include "lib/lib_test_util.h"
#include "lib/md5.h"

namespace {

TEST(CheckJobTest, CommandLine) {
  static const struct {
    std::vector<const char*> words;  // after "guestkeeper --check-job"
    bool ok;
    // Null in the refused rows, where the loop moves on before this and the columns after it are
    // read.
    const char* dir;
    const char* version;
    const char* features;
    bool extpack;
    const char* interface_name;
  } cases[] = {
      {{}, true, ".", "7.1.4", "fpu vmx sse2", true, "eth0"},
      {{"job", "--host-version", "4.3.0", "--host-features", "fpu sse2", "--extpack", "no",
        "--bridged-interface", "enp3s0"},
       true,
       "job",
       "4.3.0",
       "fpu sse2",
       false,
       "enp3s0"},
      {{"--extpack", "yes", "job"}, true, "job", "7.1.4", "fpu vmx sse2", true, "eth0"},
      {{"--host-version", "7.1"}, false, nullptr, nullptr, nullptr, false, nullptr},
      {{"--host-version", "7.1.4.2"}, false, nullptr, nullptr, nullptr, false, nullptr},
      {{"--host-version"}, false, nullptr, nullptr, nullptr, false, nullptr},
      {{"--extpack", "maybe"}, false, nullptr, nullptr, nullptr, false, nullptr},
      {{"a", "b"}, false, nullptr, nullptr, nullptr, false, nullptr},
      {{"--nthreads", "2"}, false, nullptr, nullptr, nullptr, false, nullptr},
  };
  for (const auto& c : cases) {
    // The parser gets the full argument list, with the program name and --check-job ahead of the
    // words of the case.
    std::vector<const char*> argv = {"guestkeeper", "--check-job"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    std::string shown;
    for (const char* w : argv) shown += std::string(w) + " ";
    SCOPED_TRACE(shown);
    CHECK_JOB_OPTIONS o;
    std::string error;
    // Ends the test on a mismatch, so the checks below do not compare null columns with options
    // that were accepted unexpectedly.
    ASSERT_EQ(parse_check_job_options(static_cast<int>(argv.size()), argv.data(), o, error), c.ok);
    if (!c.ok) {
      // A refusal must come with a message for the user.
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(o.dir, c.dir);
    EXPECT_EQ(o.host.version, c.version);
    EXPECT_EQ(o.host.features, c.features);
    EXPECT_EQ(o.host.extension_pack, c.extpack);
    EXPECT_EQ(o.host.bridged_interface, c.interface_name);
  }
}

// Runs the checker on one slot and keeps the text of its report, so a test can look at exit status
// and wording together.
class CheckJobRunTest : public ::testing::Test {
 protected:
  // check_job on the slot; its exit status, with its report in out_.
  int check() {
    CHECK_JOB_OPTIONS o;
    o.dir = slot_.dir();
    FILE* f = tmpfile();
    EXPECT_NE(f, nullptr);
    // The -1 differs from the statuses 0, 1 and 2 that the tests expect, so a missing temporary
    // file cannot pass for a result.
    if (!f) return -1;
    int status = check_job(o, f);
    // The report was written through the same stream, which has to go back to its start before it
    // can be read.
    rewind(f);
    // A test may call check() several times; without this, text from an earlier run could satisfy
    // a later check.
    out_.clear();
    char buf[1024];
    while (fgets(buf, sizeof(buf), f)) out_ += buf;
    fclose(f);
    return status;
  }
  bool shows(const std::string& part) const { return out_.find(part) != std::string::npos; }

  lib_test::ScopedSlot slot_;
  std::string out_;
};

// Status 0 means nothing to report, 1 means a usable job with at least one warning or unknown
// element, and 2 means the job file cannot be used.
TEST_F(CheckJobRunTest, ExitStatus) {
  static const struct {
    const char* name;
    const char* job;  // null: vbox_job.xml missing
    int status;
    const char* shown;
  } cases[] = {
      {"clean",
       "<vbox_job><os_name>Linux26_64</os_name><memory_size_mb>512</memory_size_mb>"
       "<job_duration>3600</job_duration></vbox_job>",
       0, "0 warnings\n"},
      {"a misspelt key alone counts",
       "<vbox_job><os_name>Linux26_64</os_name><memory_size_mb>512</memory_size_mb>"
       "<job_duration>3600</job_duration>\n<job_duraton>1</job_duraton></vbox_job>",
       1,
       "  - unknown element `job_duraton` (line 2); did you mean `job_duration`?\n"
       "VM plan"},
      {"a warning alone counts",
       "<vbox_job><os_name>Linux26_64</os_name><job_duration>3600</job_duration></vbox_job>", 1,
       "1 warning\n"},
      {"missing", nullptr, 2, "can't open job file"},
      {"not well-formed", "<vbox_job><os_name>Linux26_64</os_name>", 2,
       "The job file cannot be used (-112"},
      {"a mismatched end tag",
       "<vbox_job>\n<os_name>Linux26_64</osname>\n<memory_size_mb>512</memory_size_mb>"
       "<job_duration>3600</job_duration></vbox_job>",
       2,
       "The job file is not well-formed XML: end tag </osname> (line 2) does not close "
       "<os_name> (line 2). "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one slot, so the file of the previous case has to go, or the missing case
    // would find it.
    remove(slot_.path("vbox_job.xml").c_str());
    if (c.job) slot_.write("vbox_job.xml", c.job);
    // Each case has a disk image, which leaves the job file as the one thing that differs.
    slot_.write("vm_image.vdi", "disk");
    EXPECT_EQ(check(), c.status) << out_;
    EXPECT_TRUE(shows(c.shown)) << out_;
    // With an unusable job file the report must end before the plan.
    if (c.status == 2) {
      EXPECT_FALSE(shows("VM plan")) << out_;
    }
    EXPECT_FALSE(shows("::parse()")) << "no internal names: " << out_;
  }
}

// Does not use check(), which runs with the default host: this test needs a host without hardware
// acceleration, on which the 64-bit guest cannot be created.
TEST_F(CheckJobRunTest, PlanThatFailsIsAWarning) {
  slot_.write("vbox_job.xml",
              "<vbox_job><os_name>Linux26_64</os_name><memory_size_mb>512</memory_size_mb>"
              "<job_duration>3600</job_duration></vbox_job>");
  slot_.write("vm_image.vdi", "disk");
  CHECK_JOB_OPTIONS o;
  o.dir = slot_.dir();
  o.host.features = "fpu sse2";
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  // The job file itself is usable, so a plan that fails counts as a warning, 1, and not as 2.
  EXPECT_EQ(check_job(o, f), 1);
  rewind(f);
  char buf[1024];
  while (fgets(buf, sizeof(buf), f)) out_ += buf;
  fclose(f);
  // The one failure shows in three places: the error the driver would log, the result of the
  // creation, and the point in the command list where it stops.
  EXPECT_TRUE(shows("  - the driver would log: ERROR: Invalid configuration.")) << out_;
  EXPECT_TRUE(shows("  - VM creation would fail (-178")) << out_;
  EXPECT_TRUE(shows("  (creation stops here with -178)\n")) << out_;
}

// Goes through three states of the slot: no init data, a readable init_data.xml and a broken one.
// The name, slot number, CPU count and floppy image in the report must follow each change.
TEST_F(CheckJobRunTest, IdentityFromInitData) {
  slot_.write("vbox_job.xml",
              "<vbox_job><os_name>Linux26_64</os_name><memory_size_mb>512</memory_size_mb>"
              "<job_duration>3600</job_duration><enable_floppyio/></vbox_job>");
  slot_.write("vm_image.vdi", "disk");
  ASSERT_EQ(check(), 0) << out_;
  EXPECT_TRUE(
      shows("identity (stated defaults, no init_data.xml): VM tavix_standalone, slot 0 "
            "at " +
            slot_.dir()))
      << out_;
  EXPECT_TRUE(shows("/vm_floppy.img\" \n")) << out_;

  APP_INIT_DATA aid;
  aid.major_version = 7;
  aid.minor_version = 2;
  aid.release = 16;
  aid.slot = 3;
  aid.ncpus = 4;
  // The result name decides the VM's name and also appears as its description.
  snprintf(aid.result_name, sizeof(aid.result_name), "%s", "job_result_7");
  ASSERT_EQ(write_init_data_file(slot_.path("init_data.xml").c_str(), aid), 0);
  ASSERT_EQ(check(), 0) << out_;
  // The name is the prefix and the first 16 hex digits of the MD5 of the result name, worked out
  // here independently of the controller.
  const std::string vm = "tavix_" + md5_string("job_result_7").substr(0, 16);
  EXPECT_TRUE(shows("identity (from init_data.xml): VM " + vm + ", slot 3 at " + slot_.dir() +
                    ", client 7.2.16, CPUs 4\n"))
      << out_;
  EXPECT_TRUE(shows("createvm --name \"" + vm + "\"")) << out_;
  EXPECT_TRUE(shows("--cpus 4 \n")) << out_;
  EXPECT_TRUE(shows("--description \"job_result_7\" \n")) << out_;
  // With init data the slot number is part of the image name, so slot 3 gives vm_floppy_3.img
  // where the run without a client gave vm_floppy.img.
  EXPECT_TRUE(shows("/vm_floppy_3.img\" \n")) << out_;

  // Client 7.2.16 with one CPU: the legacy fallback turns acceleration off.
  aid.ncpus = 1;
  ASSERT_EQ(write_init_data_file(slot_.path("init_data.xml").c_str(), aid), 0);
  EXPECT_EQ(check(), 1) << out_;
  EXPECT_TRUE(shows("VM creation would fail (-178")) << out_;

  // The root element is never closed, so the file cannot be read. The checker must warn and go on
  // with the default identity, whose VM name is tavix_standalone, instead of giving up.
  slot_.write("init_data.xml", "<app_init_data>\n<slot>3</slot>\n");
  EXPECT_EQ(check(), 1) << out_;
  EXPECT_TRUE(shows("  - init_data.xml cannot be read (")) << out_;
  EXPECT_TRUE(shows("VM tavix_standalone")) << out_;
}

}  // namespace
