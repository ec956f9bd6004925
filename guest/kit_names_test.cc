/*
 * Runs load_kit_names against a scratch shared folder, with and without a vbox_job.xml in it, and
 * passes the loaded names on to the pick functions. The fixture holds the options, names and error
 * text that a test's calls share, and gtest builds a new fixture for each test.
 */
#include "guest/kit_names.h"

#include <gtest/gtest.h>

#include "lib/lib_test_util.h"

namespace {

// The temporary-exit name climbs out of the share, yet loading this job succeeds: the name is
// refused only when pick_single_name gets it. The two trickle names show that repeated elements
// are collected in file order.
const char kJob[] =
    "<vbox_job>\n"
    "  <completion_trigger_file>done</completion_trigger_file>\n"
    "  <fraction_done_filename>progress</fraction_done_filename>\n"
    "  <trickle_trigger_file>t1.xml</trickle_trigger_file>\n"
    "  <trickle_trigger_file>t2.xml</trickle_trigger_file>\n"
    "  <intermediate_upload_file>out/result.dat</intermediate_upload_file>\n"
    "  <temporary_exit_trigger_file>../escape</temporary_exit_trigger_file>\n"
    "</vbox_job>\n";

class KitNamesTest : public ::testing::Test {
 protected:
  // The directory has to exist before a test writes shared/vbox_job.xml into it. The job_file
  // option stays empty, so the lookup goes through shared_dir.
  void SetUp() override {
    ASSERT_TRUE(slot_.ok());
    options_.shared_dir = slot_.path("shared");
    ASSERT_EQ(mkdir(options_.shared_dir.c_str(), 0755), 0);
  }
  lib_test::ScopedSlot slot_{false};
  KIT_OPTIONS options_;
  KIT_NAMES names_;
  std::string error_;
};

TEST_F(KitNamesTest, TheJobFileInTheShareIsTheSourceWhenThere) {
  slot_.write("shared/vbox_job.xml", kJob);
  ASSERT_TRUE(load_kit_names(options_, names_, error_)) << error_;
  EXPECT_EQ(names_.completion_file, "done");
  EXPECT_EQ(names_.progress_file, "progress");
  EXPECT_EQ(names_.trickle_files, (std::vector<std::string>{"t1.xml", "t2.xml"}));
  EXPECT_EQ(names_.upload_files, (std::vector<std::string>{"out/result.dat"}));

  EXPECT_TRUE(
      pick_listed_name("t2.xml", names_.trickle_files, "trickle_trigger_file", names_, error_));
  EXPECT_FALSE(
      pick_listed_name("t3.xml", names_.trickle_files, "trickle_trigger_file", names_, error_));
  EXPECT_EQ(error_, "'t3.xml' is no trickle_trigger_file of the job file " + options_.shared_dir +
                        "/vbox_job.xml");
  // A role the job leaves unset, and a name that would leave the share.
  EXPECT_FALSE(pick_single_name("", "completion_trigger_file", KIT_NAMES(), error_));
  EXPECT_FALSE(
      pick_single_name(names_.temporary_exit_file, "temporary_exit_trigger_file", names_, error_));
  EXPECT_NE(error_.find("leaves the shared folder"), std::string::npos) << error_;
}

// The job file itself is the same one that loads in the test above; the single extra option causes
// the failure.
TEST_F(KitNamesTest, NameOptionsBesideAJobFileAreRefused) {
  slot_.write("shared/vbox_job.xml", kJob);
  options_.progress_file = "other";
  EXPECT_FALSE(load_kit_names(options_, names_, error_));
  EXPECT_NE(error_.find("drop the name options"), std::string::npos) << error_;
}

// The options are copied without a check, so the unset completion name is simply empty here and
// would become an error only in pick_single_name.
TEST_F(KitNamesTest, WithoutAJobFileTheOptionsAreTheSource) {
  options_.progress_file = "p";
  options_.upload_files = {"u"};
  ASSERT_TRUE(load_kit_names(options_, names_, error_)) << error_;
  EXPECT_EQ(names_.progress_file, "p");
  EXPECT_EQ(names_.upload_files, (std::vector<std::string>{"u"}));
  EXPECT_TRUE(names_.completion_file.empty());

  options_.job_file = slot_.path("missing.xml");
  EXPECT_FALSE(load_kit_names(options_, names_, error_));
}

}  // namespace
