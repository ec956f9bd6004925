// The data exchanged with the guest: the init data over the floppy, the
// trickle and upload files in shared/, the addresses reported to the client,
// the graphics status, and links the guest plants in shared/.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "tests/e2e_support.h"

namespace e2e {
namespace {

class GuestDataTest : public E2ETest {};

const char* const kSharedDone =
    "  <enable_shared_directory>1</enable_shared_directory>\n"
    "  <completion_trigger_file>done</completion_trigger_file>\n";

TEST_F(GuestDataTest, InitDataReachesTheGuestOverTheFloppyInBothFormats) {
  for (bool cern : {false, true}) {
    SCOPED_TRACE(cern ? "environment text" : "init_data.xml");
    write_job(std::string(kSharedDone) + "  <enable_floppyio>1</enable_floppyio>\n" +
                  (cern ? "  <enable_cern_dataformat>1</enable_cern_dataformat>\n" : ""),
              "boot 2\nfloppy-read shared/from_floppy 120\nwrite shared/done \"0\\n0\\n\"\nidle\n");
    CLIENT_OPTIONS o = options();
    o.init_settings = {
        {"user_name", "alice"}, {"userid", "7"}, {"hostid", "12"}, {"user_total_credit", "1234.5"}};
    CLIENT_REPORT r = run(o);
    EXPECT_EQ(r.finish_status, 0) << stderr_txt();
    const std::string got = slot_file("shared/from_floppy");
    if (cern) {
      EXPECT_EQ(got.find("TAVIX_USERNAME=alice\nTAVIX_AUTHENTICATOR="), 0u) << got;
      EXPECT_NE(got.find("\nTAVIX_USERID=7\nTAVIX_HOSTID=12\nTAVIX_USER_TOTAL_CREDIT=1234.5\n"
                         "TAVIX_HOST_TOTAL_CREDIT="),
                std::string::npos)
          << got;
    } else {
      EXPECT_EQ(got, slot_file("init_data.xml"));
      EXPECT_NE(got.find("<user_name>alice</user_name>"), std::string::npos) << got;
    }
  }
}

TEST_F(GuestDataTest, TricklesAndUploadsReachTheClientOnce) {
  // The guest waits long enough for the uploads to be requested and
  // answered (the files are looked at every tenth pass) before it completes.
  write_job(std::string(kSharedDone) +
                "  <trickle_trigger_file>first.xml</trickle_trigger_file>\n"
                "  <trickle_trigger_file>second.xml</trickle_trigger_file>\n"
                "  <intermediate_upload_file>partial.dat</intermediate_upload_file>\n"
                "  <intermediate_upload_file>refused.dat</intermediate_upload_file>\n",
            "boot 2\nwrite shared/first.xml \"<a>1</a>\"\nwrite shared/second.xml \"<b>2</b>\"\n"
            "write shared/partial.dat \"partial result\"\nwrite shared/refused.dat \"ready\"\n"
            "sleep 120\nwrite shared/done \"0\\n0\\n\"\nidle\n");
  // The logical names link to the files the guest writes, as a project
  // ships them.
  write_job_file("partial.dat", "<soft_link>shared/partial.dat</soft_link>\n");
  write_job_file("refused.dat", "<soft_link>shared/refused.dat</soft_link>\n");
  CLIENT_OPTIONS o = options();
  o.upload_status_by_name["refused.dat"] = -163;
  CLIENT_REPORT r = run(o);
  EXPECT_EQ(r.finish_status, 0) << stderr_txt();
  // Both trickles, each its own, and the trigger files gone.
  ASSERT_EQ(r.trickles.size(), 2u) << stderr_txt();
  const std::string t1 = lib_test::read_file(r.trickles[0]);
  const std::string t2 = lib_test::read_file(r.trickles[1]);
  EXPECT_NE(t1.find("<variety>first.xml</variety>"), std::string::npos) << t1;
  EXPECT_NE(t1.find("<a>1</a>"), std::string::npos) << t1;
  EXPECT_NE(t2.find("<variety>second.xml</variety>"), std::string::npos) << t2;
  EXPECT_NE(t2.find("<b>2</b>"), std::string::npos) << t2;
  EXPECT_NE(access((slot_dir() + "/shared/first.xml").c_str(), F_OK), 0);
  EXPECT_NE(access((slot_dir() + "/shared/second.xml").c_str(), F_OK), 0);
  // One request each; the failed upload is given up, not asked again.
  ASSERT_EQ(r.uploads.size(), 2u);
  const std::string log = stderr_txt();
  EXPECT_EQ(count(log, "Reporting an intermediate file. (partial.dat)"), 1) << log;
  EXPECT_EQ(count(log, "Reporting an intermediate file. (refused.dat)"), 1) << log;
  EXPECT_NE(log.find("Intermediate file uploaded. (partial.dat)"), std::string::npos) << log;
  EXPECT_EQ(count(log, "ERROR: Intermediate file upload failed. (refused.dat)"), 1) << log;
  for (const UPLOAD_RECORD& u : r.uploads) {
    if (u.name == "partial.dat") {
      EXPECT_EQ(u.status, 0);
      EXPECT_EQ(lib_test::read_file(u.path), "partial result");
    }
  }
}

TEST_F(GuestDataTest, AddressesReachTheClientAndTheirFiles) {
  write_job(
      "  <enable_network>1</enable_network>\n  <pf_guest_port>80</pf_guest_port>\n"
      "  <enable_remotedesktop>1</enable_remotedesktop>\n"
      "  <enable_graphics_support>1</enable_graphics_support>\n"
      "  <job_duration>30</job_duration>\n",
      "boot 2\nidle\n");
  CLIENT_REPORT r = run();
  EXPECT_EQ(r.finish_status, 0) << stderr_txt();
  const std::string webapi = slot_file("vbox_webapi.xml");
  const std::string rdp = slot_file("vbox_remote_desktop.xml");
  const int web_port = static_cast<int>(xml_number(webapi, "host_port"));
  const int rdp_port = static_cast<int>(xml_number(rdp, "host_port"));
  ASSERT_GT(web_port, 0) << webapi;
  ASSERT_GT(rdp_port, 0) << rdp;
  EXPECT_EQ(r.web_graphics_url, "http://localhost:" + std::to_string(web_port));
  EXPECT_EQ(r.remote_desktop_addr, "localhost:" + std::to_string(rdp_port));
  const std::string log = stderr_txt();
  EXPECT_NE(log.find("Detected: Web Application Enabled (http://localhost:" +
                     std::to_string(web_port) + ")"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find("Detected: Remote Desktop Enabled (localhost:" + std::to_string(rdp_port) + ")"),
      std::string::npos)
      << log;
  // Written every pass with enable_graphics_support.
  const std::string graphics = slot_file("graphics_status.xml");
  EXPECT_GT(xml_number(graphics, "elapsed_time"), 20) << graphics;
  EXPECT_NE(graphics.find("<fraction_done>"), std::string::npos) << graphics;
}

// The guest plants links under the names of its trigger, progress, trickle
// and upload files: to a file outside the slot, to a directory and to
// /dev/zero. Nothing is read, sent, uploaded or deleted through them.
TEST_F(GuestDataTest, LinksPlantedInSharedAreNotFollowed) {
  lib_test::TempDir outside;
  const std::string victim = outside / "victim.txt";
  ASSERT_TRUE(lib_test::write_file(victim, "0\n1\nnot from the guest\n"));
  write_job(std::string(kSharedDone) +
                "  <temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n"
                "  <fraction_done_filename>progress</fraction_done_filename>\n"
                "  <trickle_trigger_file>t.xml</trickle_trigger_file>\n"
                "  <intermediate_upload_file>up.dat</intermediate_upload_file>\n",
            "boot 2\nsleep 40\nwrite shared/done \"0\\n0\\n\"\nidle\n");
  write_job_file("up.dat", "upload\n");
  // shared/ is made by guestkeeper in the slot the client prepares: the
  // links go in once the VM runs.
  std::thread planter([&] {
    const std::string shared = slot_dir() + "/shared";
    if (!wait_for_text(slot_dir() + "/stderr.txt", "Successfully started VM.", 1, 60)) return;
    EXPECT_EQ(symlink(victim.c_str(), (shared + "/later").c_str()), 0);
    EXPECT_EQ(symlink(outside.path().c_str(), (shared + "/t.xml").c_str()), 0);
    EXPECT_EQ(symlink("/dev/zero", (shared + "/progress").c_str()), 0);
    EXPECT_EQ(symlink(victim.c_str(), (shared + "/up.dat").c_str()), 0);
  });
  CLIENT_REPORT r = run();
  planter.join();
  EXPECT_EQ(r.final_status, "finished") << stderr_txt();
  EXPECT_EQ(r.finish_status, 0) << stderr_txt();
  EXPECT_TRUE(r.temporary_exits.empty());
  EXPECT_TRUE(r.trickles.empty());
  EXPECT_TRUE(r.uploads.empty());
  EXPECT_EQ(lib_test::read_file(victim), "0\n1\nnot from the guest\n");
  struct stat sb;
  EXPECT_EQ(lstat((slot_dir() + "/shared/later").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISLNK(sb.st_mode));
  EXPECT_EQ(lstat((slot_dir() + "/shared/t.xml").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISLNK(sb.st_mode));
  // The progress file counts as unreadable.
  EXPECT_NEAR(r.last_report.fraction_done, 0.001, 1e-9);
  const std::string log = stderr_txt();
  EXPECT_NE(log.find("it is a symbolic link; not following it"), std::string::npos) << log;
  EXPECT_EQ(log.find("Reporting a trickle."), std::string::npos) << log;
  EXPECT_EQ(log.find("Reporting an intermediate file."), std::string::npos) << log;
}

}  // namespace
}  // namespace e2e
