/*
 * Checks the client's end of the segment against an application's end attached in the same
 * process, once through the mapped file and once through a System V key. Both runs share
 * exchange_through, which depends on its order: each step relies on which slots the steps before
 * left full or empty. The status report test needs no segment.
 */
#include "emulator/client/client_channel.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "emulator/client/client_test_util.h"

namespace {

TEST(StatusReport, LaterReportsKeepWhatTheyLeaveOut) {
  STATUS_REPORT r;
  ASSERT_TRUE(parse_status_report(
      "<current_cpu_time>1.5e+01</current_cpu_time>\n"
      "<checkpoint_cpu_time>1.0e+01</checkpoint_cpu_time>\n"
      "<fraction_done>2.5e-01</fraction_done>\n<other_pid>4711</other_pid>\n"
      "<bytes_sent>100.000000</bytes_sent>\n<bytes_received>200.000000</bytes_received>\n",
      r));
  EXPECT_EQ(15, r.current_cpu_time);
  EXPECT_EQ(0.25, r.fraction_done);
  ASSERT_TRUE(parse_status_report(
      "<current_cpu_time>2.0e+01</current_cpu_time>\n"
      "<checkpoint_cpu_time>1.0e+01</checkpoint_cpu_time>\n"
      "<fraction_done>5.0e-01</fraction_done>\n<want_network>1</want_network>\n",
      r));
  // The second report has no other_pid or byte counts, so those must still be the first one's
  // 4711, 100 and 200, while the times are replaced.
  EXPECT_EQ(20, r.current_cpu_time);
  EXPECT_EQ(0.5, r.fraction_done);
  EXPECT_EQ(4711, r.other_pid);
  EXPECT_EQ(100, r.bytes_sent);
  EXPECT_EQ(200, r.bytes_received);
  EXPECT_TRUE(r.want_network);
  EXPECT_FALSE(parse_status_report("<heartbeat/>", r));
  EXPECT_FALSE(parse_status_report("<current_cpu_time>x</current_cpu_time>", r));
  // The failed parse of "x" must leave the 20 of the last good report in place.
  EXPECT_EQ(20, r.current_cpu_time);
}

// The application's side of the segment, attached as the runtime does.
void exchange_through(CLIENT_CHANNEL& client, CLIENT_SEGMENT& app) {
  EXPECT_TRUE(client.send(SLOT_CONTROL, "<suspend/>"));
  EXPECT_FALSE(client.send(SLOT_CONTROL, "<resume/>"));  // not read yet
  char text[SLOT_BYTES];
  ASSERT_TRUE(slot_receive(app.control, text));
  EXPECT_STREQ("<suspend/>", text);
  // Taking the message freed the slot, so the send that was refused above now succeeds. This one
  // is left unread for the clear() check at the end.
  EXPECT_TRUE(client.send(SLOT_CONTROL, "<resume/>"));

  std::string got;
  EXPECT_FALSE(client.receive(SLOT_STATUS_REPORT, got));
  ASSERT_TRUE(slot_send(app.status_report, "<fraction_done>1</fraction_done>"));
  ASSERT_TRUE(client.receive(SLOT_STATUS_REPORT, got));
  EXPECT_EQ("<fraction_done>1</fraction_done>", got);
  // Receiving empties the slot, so the same report is not delivered twice.
  EXPECT_FALSE(client.receive(SLOT_STATUS_REPORT, got));
  client.clear();
  EXPECT_FALSE(slot_receive(app.control, text));  // the pending resume is gone
}

TEST(ClientChannel, MappedFileIsTheSegmentTheApplicationAttaches) {
  lib_test::TempDir slot;
  write_file(slot / "tavix_mmap_file", std::string(100, 'z'));  // stale, short
  CLIENT_CHANNEL channel;
  std::string error;
  ASSERT_EQ(0, channel.create(slot.path(), -1, error)) << error;
  struct stat st;
  ASSERT_EQ(0, stat((slot / "tavix_mmap_file").c_str(), &st));
  // The 100 stale bytes must have grown to the full segment, or the application would map too
  // little.
  EXPECT_EQ(SEGMENT_BYTES, st.st_size);
  char* base = nullptr;
  size_t bytes = 0;
  ASSERT_EQ(0, attach_mapped_file((slot / "tavix_mmap_file").c_str(), base, &bytes));
  CLIENT_SEGMENT* app = reinterpret_cast<CLIENT_SEGMENT*>(base);
  EXPECT_EQ(0, app->control.present);  // the stale bytes were cleared
  exchange_through(channel, *app);
  release_mapping(base, bytes);
}

TEST(ClientChannel, SystemVSegmentIsRemovedOnClose) {
  // The low 24 bits of the process id keep the keys of test runs side by side apart; process 4711
  // (0x1267) gets 0x47001267. The fixed top byte keeps the key from being 0 or -1, which have
  // meanings of their own.
  const int key = 0x47000000 | (static_cast<int>(getpid()) & 0xffffff);
  lib_test::TempDir slot;
  CLIENT_CHANNEL channel;
  std::string error;
  ASSERT_EQ(0, channel.create(slot.path(), key, error)) << error;
  char* base = nullptr;
  ASSERT_EQ(0, attach_shmem(key, base));
  exchange_through(channel, *reinterpret_cast<CLIENT_SEGMENT*>(base));
  // A removed System V segment lasts until its last user detaches, so the application's side goes
  // first.
  release_shmem(base);
  channel.close();
  // Without IPC_CREAT shmget only looks the key up, so -1 means no segment has it.
  EXPECT_EQ(-1, shmget(key, 0, 0));  // nothing left for the next run
  EXPECT_FALSE(channel.is_open());
}

}  // namespace
