// Each warning of the job checker, from a job file that is clean but for
// the one setting of the case: the warning appears, and nothing else does.
#include "driver/check_job_warnings.h"

#include <gtest/gtest.h>

#include "driver/check_job_file.h"
#include "job/vbox_job.h"
#include "lib/lib_test_util.h"

namespace {

// Runs by itself to its end and reports progress, from a disk in the slot.
const char kClean[] =
    "<os_name>Linux26_64</os_name>\n"
    "<memory_size_mb>512</memory_size_mb>\n"
    "<enable_shared_directory/>\n"
    "<completion_trigger_file>done</completion_trigger_file>\n"
    "<fraction_done_filename>progress</fraction_done_filename>\n";

// Names the disk file that the loop below writes into each slot, so the disk image check stays
// quiet unless a case passes other media.
const JOB_MEDIA kMedia = {"vm_image.vdi", "", ""};

// Puts one warning on each line for the failure messages, so that an unexpected extra warning can
// be read straight from the test's output.
std::string joined(const std::vector<std::string>& w) {
  std::string s;
  for (const std::string& x : w) s += x + "\n";
  return s;
}

// Each case goes through the real parser and then both warning functions, whose results are
// counted together. That makes the count strict: a check that also fires on a case meant for
// another one fails that case, even though the expected text is there.
TEST(CheckJobWarningsTest, EachWarningAlone) {
  // Most cases append to kClean. Where they repeat an element, as with a second os_name, they
  // count on the later usable value replacing the earlier one. An appended element cannot take a
  // setting away, so a case that needs one absent, such as a missing memory size, writes its whole
  // job out.
  static const struct {
    const char* name;
    // A job written out in full must also keep the neighbouring checks quiet. The case of a
    // trigger without a shared directory sets job_duration to 60 for this reason: with 0 and
    // neither file named, the progress warning and the never-ends warning would join the expected
    // one, and the count would be 3.
    std::string job;      // vbox_job.xml's content inside the root
    // Handed to job_warnings directly and not worked out from the job, so it has to agree with the
    // job's settings by hand. A missing medium is made by naming a file that the loop does not
    // write, such as vm_image_2.vdi or vm_cache.vdi.
    JOB_MEDIA media;      // as the driver names them
    // Matched as a substring, so it needs just enough text to tell which check spoke and which
    // value it quoted. The Linux26_46 case includes the suggested id, and so covers the hint as
    // well.
    const char* warning;  // part of the one warning expected; null: none
  } cases[] = {
      {"clean", kClean, kMedia, nullptr},
      {"absolute trigger name",
       "<os_name>Linux26</os_name><memory_size_mb>1</memory_size_mb><enable_shared_directory/>"
       "<completion_trigger_file>/tmp/done</completion_trigger_file>"
       "<fraction_done_filename>p</fraction_done_filename>",
       kMedia, "completion_trigger_file '/tmp/done' is absolute or goes up"},
      {"trickle name going up",
       std::string(kClean) + "<trickle_trigger_file>../t.xml</trickle_trigger_file>", kMedia,
       "trickle_trigger_file '../t.xml' is absolute or goes up"},
      {"copy_to_shared going up",
       std::string(kClean) + "<copy_to_shared>a/../../x</copy_to_shared>", kMedia,
       "copy_to_shared 'a/../../x' is absolute"},
      {"upload name absolute",
       std::string(kClean) + "<intermediate_upload_file>/etc/passwd</intermediate_upload_file>",
       kMedia, "intermediate_upload_file '/etc/passwd' is absolute"},
      {"OS type the hypervisor does not know",
       std::string(kClean) + "<os_name>Linux99_128</os_name>", kMedia,
       "os_name `Linux99_128` is not an OS type VirtualBox knows: creating the VM would fail"},
      {"OS type one edit off", std::string(kClean) + "<os_name>Linux26_46</os_name>", kMedia,
       "os_name `Linux26_46` is not an OS type VirtualBox knows: creating the VM would fail; did "
       "you mean `Linux26_64`?"},
      {"OS type in other case", std::string(kClean) + "<os_name>ubuntu_64</os_name>", kMedia,
       nullptr},
      {"memory missing",
       "<os_name>Linux26</os_name><enable_shared_directory/>"
       "<completion_trigger_file>done</completion_trigger_file>"
       "<fraction_done_filename>p</fraction_done_filename>",
       kMedia, "memory_size_mb is missing or 0"},
      {"memory letters", std::string(kClean) + "<memory_size_mb>lots</memory_size_mb>", kMedia,
       nullptr},  // the first value stays; the parser's lines say the rest
      {"memory 0", std::string(kClean) + "<memory_size_mb>0</memory_size_mb>", kMedia,
       "memory_size_mb is missing or 0"},
      {"memory below 1", std::string(kClean) + "<memory_size_mb>0.5</memory_size_mb>", kMedia,
       "memory_size_mb is missing or 0"},
      {"memory not a number", std::string(kClean) + "<memory_size_mb>nan</memory_size_mb>", kMedia,
       "memory_size_mb is missing or 0"},
      {"ISO on IDE ICH6",
       std::string(kClean) + "<enable_isocontextualization/>"
                             "<vm_disk_controller_model>ICH6</vm_disk_controller_model>",
       {"vm_image.vdi", "vm_isocontext.iso", ""},
       "IDE controller of model 'ICH6'"},
      {"ISO on IDE PIIX4 is fine",
       std::string(kClean) + "<enable_isocontextualization/>",
       {"vm_image.vdi", "vm_isocontext.iso", ""},
       nullptr},
      {"ISO on SATA is fine",
       std::string(kClean) + "<enable_isocontextualization/>"
                             "<vm_disk_controller_type>sata</vm_disk_controller_type>"
                             "<vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>",
       {"vm_image.vdi", "vm_isocontext.iso", ""},
       nullptr},
      {"trigger without shared directory",
       "<os_name>Linux26</os_name><memory_size_mb>1</memory_size_mb>"
       "<job_duration>60</job_duration>"
       "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>",
       kMedia, "temporary_exit_trigger_file 'later' is named but enable_shared_directory is off"},
      {"progress file missing, no duration",
       "<os_name>Linux26</os_name><memory_size_mb>1</memory_size_mb><enable_shared_directory/>"
       "<completion_trigger_file>done</completion_trigger_file>",
       kMedia, "progress stays at 0"},
      {"duration gives progress",
       "<os_name>Linux26</os_name><memory_size_mb>1</memory_size_mb>"
       "<job_duration>3600</job_duration>",
       kMedia, nullptr},
      {"scratch without shared",
       "<os_name>Linux26</os_name><memory_size_mb>1</memory_size_mb><job_duration>9</job_duration>"
       "<enable_scratch_directory/>",
       kMedia, "enable_scratch_directory without enable_shared_directory"},
      {"web port without network", std::string(kClean) + "<pf_guest_port>80</pf_guest_port>",
       kMedia, "port forward without enable_network"},
      {"rule without network",
       std::string(kClean) +
           "<port_forward><host_port>8080</host_port><guest_port>80</guest_port></port_forward>",
       kMedia, "port forward without enable_network"},
      {"forward with network",
       std::string(kClean) + "<enable_network/><pf_guest_port>80</pf_guest_port>", kMedia, nullptr},
      {"never ends",
       "<os_name>Linux26</os_name><memory_size_mb>1</memory_size_mb><enable_shared_directory/>"
       "<fraction_done_filename>p</fraction_done_filename>",
       kMedia, "the job never ends by itself"},
      {"disk missing", kClean, {"vm_image_2.vdi", "", ""}, "disk image 'vm_image_2.vdi'"},
      {"ISO missing",
       std::string(kClean) + "<enable_isocontextualization/>",
       {"vm_image.vdi", "no.iso", ""},
       "ISO image 'no.iso'"},
      {"cache disk missing",
       std::string(kClean) + "<enable_isocontextualization/><enable_cache_disk/>",
       {"vm_image.vdi", "vm_isocontext.iso", "vm_cache.vdi"},
       "cache disk 'vm_cache.vdi'"},
      {"checkpoints too often",
       std::string(kClean) + "<minimum_checkpoint_interval>30</minimum_checkpoint_interval>",
       kMedia, "minimum_checkpoint_interval 30 is below 60 seconds"},
      {"progress timeout with a progress file",
       std::string(kClean) + "<progress_timeout>3600</progress_timeout>", kMedia, nullptr},
      {"progress timeout without a progress file",
       "<os_name>Linux26_64</os_name><memory_size_mb>1</memory_size_mb>"
       "<job_duration>9</job_duration><progress_timeout>3600</progress_timeout>",
       kMedia, "progress_timeout is set but the job's progress does not come from"},
      {"progress timeout with a duration",
       std::string(kClean) +
           "<job_duration>9</job_duration><progress_timeout>60</progress_timeout>",
       kMedia, "progress_timeout is set but the job's progress does not come from"},
      {"checkpoint floor itself",
       std::string(kClean) + "<minimum_checkpoint_interval>60</minimum_checkpoint_interval>",
       kMedia, nullptr},
  };
  for (const auto& c : cases) {
    // The cases share the same assertions, so a failure would not show which one it belongs to
    // without the case's name.
    SCOPED_TRACE(c.name);
    // The job file is read without a path and media are looked for in the current directory, so
    // each case gets a slot of its own. Declared inside the loop, it ends with its case and leaves
    // no files to the next.
    lib_test::ScopedSlot slot;
    // A failed ASSERT leaves the whole test function, so the cases after it do not run.
    ASSERT_TRUE(slot.ok());
    slot.write("vbox_job.xml", "<vbox_job>\n" + c.job + "</vbox_job>\n");
    // Only the existence of the media is checked, so the content is arbitrary. Both files are
    // written for every case, whether or not its media name them.
    slot.write("vm_image.vdi", "disk");
    slot.write("vm_isocontext.iso", "iso");
    VBOX_JOB job;
    std::vector<PARSER_NOTE> notes;
    // The notes are collected because the call takes them, but they are not compared. The case
    // with letters for the memory size still has to return 0 here, and its first value of 512 then
    // keeps the memory check quiet.
    ASSERT_EQ(read_job_file(job, notes), 0);
    std::vector<std::string> w = job_warnings(job, c.media);
    // Added to the same list so that an OS type warning counts towards the one expected, and an
    // unexpected one fails the case.
    for (const std::string& os : os_type_warnings(job)) w.push_back(os);
    if (!c.warning) {
      EXPECT_TRUE(w.empty()) << joined(w);
      // There is no first element to look at when no warning is expected.
      continue;
    }
    // ASSERT and not EXPECT, because the next line reads w[0], which an empty list does not have.
    ASSERT_EQ(w.size(), 1u) << joined(w);
    EXPECT_NE(w[0].find(c.warning), std::string::npos) << w[0];
  }
}

}  // namespace
