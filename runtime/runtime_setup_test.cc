// Start-up choices (segment or standalone), the line prefix, and the files
// the runtime writes without ending the process.
#include <ctype.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "formats/app_init_data.h"
#include "lib/error_codes.h"
#include "runtime/runtime_state.h"
#include "runtime/runtime_test_support.h"
#include "runtime/tavix.h"

namespace {

using runtime_test::count_of;
using runtime_test::init_data_xml;
using runtime_test::RUNTIME_FIXTURE;
using runtime_test::truncate_or_create;

// Runs the runtime inside the test process and judges it by return codes, the fields of
// runtime_state() and the text of files in the slot directory, the log among them. A start-up test
// puts init_data.xml, and where needed tavix_mmap_file, on disk before it calls start(), because
// the choice between segment and standalone depends on what is found there. The runtime state is
// shared by the whole process, so a test that starts more than once calls reset_runtime_state() in
// between. The tests of markers, trickles, upload requests and graphics status call the writers
// directly, without start().
class RuntimeSetupTest : public RUNTIME_FIXTURE {};

// "hh:mm:ss"
bool is_clock(const std::string& t) {
  // The length is tested first, which keeps the fixed indexes here and below in range. Only the
  // shape counts: "99:99:99" would pass.
  if (t.size() != 8 || t[2] != ':' || t[5] != ':') return false;
  for (size_t i : {0, 1, 3, 4, 6, 7}) {
    // The cast matters because isdigit() is undefined for a negative char.
    if (!isdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  return true;
}

TEST_F(RuntimeSetupTest, SegmentOrStandalone) {
  // Kept in a variable of its own because the table stores its c_str(), which must stay valid
  // through the loop.
  const std::string no_segment = " Can't set up shared mem: -1. Will run in standalone mode.\n";
  const struct {
    const char* name;
    // An empty string stands for the usual init_data_xml(-1), put in when the file is written.
    const char* init_data;  // null: no file
    int mapped_bytes;       // size of tavix_mmap_file; -1: no file
    bool standalone;
    const char* line;  // expected once on standard error
  } cases[] = {
      {"no init data", nullptr, 8192, true,
       " Can't open init data file - running in standalone mode\n"},
      {"unparsable init data", "<not_init_data/>", 8192, true,
       " Can't parse init data file - running in standalone mode\n"},
      {"no mapped file", "", -1, true, no_segment.c_str()},
      {"empty mapped file", "", 0, true, no_segment.c_str()},
      {"short mapped file", "", 4096, true, no_segment.c_str()},
      {"mapped file", "", 8192, false, nullptr},
      {"larger mapped file", "", 16384, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing may carry over from the case before: "no mapped file", for one, would otherwise find
    // the 8192-byte file of "unparsable init data". The results of remove() are ignored since
    // either file may be absent.
    reset_runtime_state();
    remove("tavix_mmap_file");
    remove("init_data.xml");
    if (c.init_data) slot_.write("init_data.xml", *c.init_data ? c.init_data : init_data_xml(-1));
    if (c.mapped_bytes >= 0) {
      ASSERT_EQ(truncate_or_create("tavix_mmap_file", c.mapped_bytes), 0);
    }
    // The log grows over all cases, and three of them expect the same line. Only the text past the
    // old size belongs to this start, so a count of 1 holds for each.
    const size_t before = log().size();
    start(guestkeeper_options());
    const std::string lines = log().substr(before);
    EXPECT_EQ(tavix_standalone_mode(), c.standalone);
    EXPECT_EQ(runtime_state().segment == nullptr, c.standalone);
    // Standalone mode turns heartbeat checking off.
    EXPECT_EQ(runtime_state().options.watch_heartbeat, c.standalone ? 0 : 1);
    if (c.line) {
      EXPECT_EQ(count_of(lines, c.line), 1) << lines;
    } else {
      // A start that finds its segment logs nothing at all.
      EXPECT_EQ(lines, "");
    }
  }
}

TEST_F(RuntimeSetupTest, MissingSystemVSegmentMeansStandalone) {
  key_t key = ftok(".", 'n');
  // With size 0 and no IPC_CREAT, shmget() only looks the key up. A failure here proves that no
  // such segment exists; if one did, the start below might attach to it.
  ASSERT_LT(shmget(key, 0, 0), 0);
  slot_.write("init_data.xml", init_data_xml(key));
  start(guestkeeper_options());
  EXPECT_TRUE(tavix_standalone_mode());
  const std::string lines = log();
  EXPECT_NE(lines.find("shmget in attach_shmem: "), std::string::npos) << lines;
  EXPECT_EQ(count_of(lines, " Can't set up shared mem: -1. Will run in standalone mode.\n"), 1);
}

TEST_F(RuntimeSetupTest, RuntimeLinesStartWithTheClockAndProcessId) {
  start(guestkeeper_options());
  const std::string lines = log();
  const std::string rest = " (" + std::to_string(getpid()) +
                           "): Can't open init data file - running in standalone mode\n";
  // The lengths match only if the log holds this one line: 8 characters of clock, then the rest.
  ASSERT_EQ(lines.size(), 8 + rest.size()) << lines;
  EXPECT_TRUE(is_clock(lines.substr(0, 8))) << lines;
  EXPECT_EQ(lines.substr(8), rest);

  char buf[10];
  // The fill makes sure that the terminator comes from message_prefix(). The full prefix does not
  // fit, so it is cut to 9 characters, the clock and one more, with the zero in the tenth byte.
  memset(buf, 'z', sizeof(buf));
  message_prefix(buf, sizeof(buf));
  EXPECT_EQ(strlen(buf), 9u);
  EXPECT_TRUE(is_clock(std::string(buf, 8))) << buf;
}

TEST_F(RuntimeSetupTest, InitDataCountersAndCheckpointInterval) {
  const struct {
    const char* extra;
    // A missing or zero period gives 300. A fraction is dropped, not rounded (59.9 gives 59), and
    // a period too large for an int stops at the largest one.
    int countdown;
  } cases[] = {
      {"", 300},
      {"<checkpoint_period>0</checkpoint_period>\n", 300},
      {"<checkpoint_period>59.9</checkpoint_period>\n", 59},
      {"<checkpoint_period>1e300</checkpoint_period>\n", 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    reset_runtime_state();
    slot_.write("init_data.xml", init_data_xml(-1, 0, c.extra));
    start(guestkeeper_options());
    EXPECT_EQ(runtime_state().checkpoint_countdown, c.countdown);
  }

  reset_runtime_state();
  slot_.write("init_data.xml", init_data_xml(-1, 0, "<wu_cpu_time>12.5</wu_cpu_time>\n"));
  start(guestkeeper_options());
  RUNTIME_STATE& rt = runtime_state();
  // CPU time from the init data goes into both counters, so the job's total carries on from 12.5
  // instead of starting at zero.
  EXPECT_EQ(rt.prior_cpu_time, 12.5);
  EXPECT_EQ(rt.checkpoint_cpu_time, 12.5);
  // -1 means that no fraction has been reported yet.
  EXPECT_EQ(tavix_fraction_done(), -1);
  EXPECT_EQ(rt.heartbeat_deadline, 300);
  APP_INIT_DATA copy;
  EXPECT_EQ(tavix_copy_init_data(copy), 0);
  EXPECT_EQ(copy.slot, 3);
  EXPECT_EQ(copy.wu_cpu_time, 12.5);
}

TEST_F(RuntimeSetupTest, UnopenableInitDataIsLikeAMissingOne) {
  // A socket exists for stat() but cannot be opened, even by root.
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "init_data.xml");
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Closing the descriptor leaves the socket's name in the directory, which is what the load below
  // runs into.
  close(sock);
  EXPECT_EQ(tavix_load_init_data(), E_FOPEN);
  EXPECT_EQ(count_of(log(), " Can't open init data file - running in standalone mode\n"), 1);
}

TEST_F(RuntimeSetupTest, SlotLockIsTakenAndReleasedOnlyByTheMainProgram) {
  start(guestkeeper_options());
  EXPECT_TRUE(runtime_state().slot_lock.locked);
  EXPECT_TRUE(slot_.exists("tavix_lockfile"));

  reset_runtime_state();
  // Removed so that the last check can only find a file made by the second start.
  remove("tavix_lockfile");
  // Default options, unlike guestkeeper_options(), do not ask for the lock.
  RUNTIME_OPTIONS o;
  start(o);
  EXPECT_FALSE(runtime_state().slot_lock.locked);
  EXPECT_FALSE(slot_.exists("tavix_lockfile"));
}

TEST_F(RuntimeSetupTest, TrickleUpFileHoldsTheVarietyAndTheTextUnchanged) {
  ASSERT_EQ(tavix_send_trickle_up("status", ""), 0);
  EXPECT_EQ(slot_.read("trickle_up.xml"), "<variety>status</variety>\n");
  ASSERT_EQ(tavix_send_trickle_up("cpu", "<t>1</t>"), 0);
  // The second call replaces the first file, and no line end is added after the text.
  EXPECT_EQ(slot_.read("trickle_up.xml"), "<variety>cpu</variety>\n<t>1</t>");
  EXPECT_TRUE(runtime_state().have_new_trickle_up);
}

TEST_F(RuntimeSetupTest, UploadRequestFileUsesTheLogicalName) {
  slot_.write("result.dat", "<soft_link>../../projects/x/result_1</soft_link>\n");
  ASSERT_EQ(tavix_upload_file("result.dat"), 0);
  // Named after result.dat, the name passed in, not after result_1, to which the link inside the
  // file points.
  EXPECT_TRUE(slot_.exists("tavix_ufr_result.dat"));
  EXPECT_TRUE(runtime_state().watch_trickle_down);
  EXPECT_TRUE(runtime_state().have_new_upload_file);
}

TEST_F(RuntimeSetupTest, FilesThatCannotBeCreated) {
  // A directory in the way makes every open for writing fail.
  for (const char* name : {"tavix_temporary_exit", "graphics_status.xml", "trickle_up.xml"}) {
    ASSERT_EQ(mkdir(name, 0755), 0) << name;
  }
  // The new text goes to a .tmp file first, so the step that fails is the rename onto the
  // directory, as the log lines below show. The caller gets E_FOPEN all the same.
  EXPECT_EQ(tavix_temporary_exit(600, "reason", false), E_FOPEN);  // and still running
  EXPECT_EQ(tavix_update_graphics_status(1, 2, 0.5), E_FOPEN);
  EXPECT_EQ(tavix_send_trickle_up("status", "x"), E_FOPEN);
  // The flag is raised only once the file is in place, so a failed write announces nothing.
  EXPECT_FALSE(runtime_state().have_new_trickle_up);
  // The log says which step failed on which file, and why; nothing is left
  // half-written beside the file.
  const std::string lines = log();
  EXPECT_EQ(count_of(lines,
                     " Can't write tavix_temporary_exit (-109): "
                     "rename('tavix_temporary_exit'): Is a directory\n"),
            1)
      << lines;
  EXPECT_EQ(count_of(lines,
                     " Can't write trickle_up.xml (-109): "
                     "rename('trickle_up.xml'): Is a directory\n"),
            1)
      << lines;
  EXPECT_FALSE(slot_.exists("tavix_temporary_exit.tmp"));
  EXPECT_FALSE(slot_.exists("trickle_up.xml.tmp"));
}

// The client reads the log once it sees a marker: whatever the process
// logged before must be in the file by then, buffered output included.
TEST_F(RuntimeSetupTest, MarkerFileComesAfterTheLogs) {
  // Empties the buffer while descriptor 1 is still the real output; earlier text would otherwise
  // end up in stdout.txt.
  fflush(stdout);
  const int saved = dup(1);
  const int fd = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  dup2(fd, 1);
  close(fd);
  fputs("output before the marker", stdout);  // no line end: still buffered
  const int rc = write_marker_file("tavix_finish_called", "7\n");
  // Read before the fflush() below, so the text can only be there if write_marker_file() flushed
  // it.
  const std::string at_marker = slot_.read("stdout.txt");
  fflush(stdout);
  // Output is put back before the checks, so that their failure messages do not land in
  // stdout.txt.
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(at_marker, "output before the marker");
  EXPECT_EQ(slot_.read("tavix_finish_called"), "7\n");

  // A marker replaces an older one whole.
  EXPECT_EQ(write_marker_file("tavix_finish_called", "0\nall done\n\n"), 0);
  EXPECT_EQ(slot_.read("tavix_finish_called"), "0\nall done\n\n");
  EXPECT_FALSE(slot_.exists("tavix_finish_called.tmp"));
}

TEST_F(RuntimeSetupTest, GraphicsStatusFileIsWrittenAndReadBack) {
  tavix_status.suspended = 1;
  tavix_status.network_suspended = 1;
  ASSERT_EQ(tavix_update_graphics_status(12.5, 30, 0.25), 0);
  const std::string text = slot_.read("graphics_status.xml");
  // The writing time varies; everything else is fixed.
  const size_t open = text.find("<updated_time>") + strlen("<updated_time>");
  const size_t close = text.find("</updated_time>");
  ASSERT_LT(open, close);
  const std::string updated_text = text.substr(open, close - open);
  // The size check keeps the index below from wrapping round. Six decimals put the point seventh
  // from the end: in "1700000000.123456", 17 characters long, it is at index 10.
  ASSERT_GT(updated_text.size(), 7u);
  EXPECT_EQ(updated_text[updated_text.size() - 7], '.') << updated_text;
  EXPECT_EQ(text.substr(0, open) + "T" + text.substr(close),
            "<graphics_status>\n"
            "    <updated_time>T</updated_time>\n"
            "    <cpu_time>12.500000</cpu_time>\n"
            "    <elapsed_time>30.000000</elapsed_time>\n"
            "    <fraction_done>0.250000</fraction_done>\n"
            "    <tavix_status>\n"
            "        <no_heartbeat>0</no_heartbeat>\n"
            "        <suspended>1</suspended>\n"
            "        <quit_request>0</quit_request>\n"
            "        <abort_request>0</abort_request>\n"
            "        <network_suspended>1</network_suspended>\n"
            "    </tavix_status>\n"
            "</graphics_status>\n");

  double updated = 0, cpu = 0, elapsed = 0, fraction = 0;
  TAVIX_STATUS status;
  ASSERT_EQ(tavix_read_graphics_status(updated, cpu, elapsed, fraction, status), 0);
  // A value this large shows a time counted from the epoch, not from the start of the process.
  EXPECT_GT(updated, 1e9);
  EXPECT_EQ(cpu, 12.5);
  EXPECT_EQ(elapsed, 30);
  EXPECT_EQ(fraction, 0.25);
  EXPECT_EQ(status.suspended, 1);
  EXPECT_EQ(status.network_suspended, 1);
  EXPECT_EQ(status.quit_request, 0);

  // A reader that meets a half-written file gets a syntax error, not garbage.
  slot_.write("graphics_status.xml", text.substr(0, text.size() / 2));
  EXPECT_EQ(tavix_read_graphics_status(updated, cpu, elapsed, fraction, status), E_XML_SYNTAX);
  slot_.write("graphics_status.xml", "<other/>");
  EXPECT_EQ(tavix_read_graphics_status(updated, cpu, elapsed, fraction, status), E_XML_SYNTAX);
  // A failed read does not leave an earlier result behind: cpu was 12.5 after the good read.
  EXPECT_EQ(cpu, 0);
  remove("graphics_status.xml");
  EXPECT_EQ(tavix_read_graphics_status(updated, cpu, elapsed, fraction, status), E_FOPEN);
}

TEST_F(RuntimeSetupTest, AddressesAreIgnoredInStandaloneMode) {
  // No init data was written, so this start ends up standalone.
  start(guestkeeper_options());
  ASSERT_TRUE(tavix_standalone_mode());
  tavix_set_web_graphics_url("http://localhost:1/");
  EXPECT_FALSE(runtime_state().web_graphics_url_pending);
  // Progress reports still succeed with no segment to put them in, so a job need not ask which
  // mode it runs in.
  EXPECT_EQ(tavix_report_progress(1, 1, 0.5), 0);
}

TEST_F(RuntimeSetupTest, GraphicsSegmentsAreNamedAfterTheSlot) {
  slot_.write("init_data.xml", init_data_xml(-1));
  start(guestkeeper_options());
  char name[GRAPHICS_SEGMENT_NAME_BYTES];
  graphics_segment_name("gfx", name);
  // The 3 is the slot number from the init data, which is why start() has to come first.
  EXPECT_STREQ(name, "tavix_gfx_3");
  char* made = make_graphics_segment("gfx", 4096);
  ASSERT_NE(made, nullptr);
  struct stat st;
  ASSERT_EQ(stat("tavix_gfx_3", &st), 0);
  // The mode must be exact whatever the umask: with 022, open() alone would leave 0640.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  made[0] = 'g';
  char* seen = attach_graphics_segment("gfx");
  ASSERT_NE(seen, nullptr);
  // The byte written through one mapping shows in the other, so both share the same file. Each is
  // a mapping of its own and needs its own release.
  EXPECT_EQ(seen[0], 'g');
  release_mapping(made, 4096);
  release_mapping(seen, 4096);
}

}  // namespace
