/*
 * Exercises the client segment, a set of fixed-size message slots, and the calls that share it
 * through a mapped file or a System V key. The tests of slot rules work on a segment in local
 * memory. The sharing tests attach the same memory twice within this one process, send through one
 * pointer and receive through the other, so no second process is needed. Temporary files, and the
 * paths that System V keys are derived from, belong to a ScopedSlot in each test that needs them.
 */
#include "runtime/client_segment.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/error_codes.h"
#include "lib/lib_test_util.h"
#include "runtime/runtime_test_support.h"

namespace {

TEST(ClientSegmentTest, LayoutMatchesTheClientsOffsets) {
  CLIENT_SEGMENT s;
  const char* base = reinterpret_cast<const char*>(&s);
  const struct {
    int index;
    const MESSAGE_SLOT* slot;
    const char* name;
  } cases[] = {
      {SLOT_CONTROL, &s.control, "control"},
      {SLOT_GRAPHICS_INFO, &s.graphics_info, "graphics_info"},
      {SLOT_HEARTBEAT, &s.heartbeat, "heartbeat"},
      {SLOT_STATUS_REPORT, &s.status_report, "status_report"},
      {SLOT_TRICKLE_UP, &s.trickle_up, "trickle_up"},
      {SLOT_TRICKLE_DOWN, &s.trickle_down, "trickle_down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A slot's byte offset must be its index times SLOT_BYTES, so reordering the members or
    // letting padding in between them fails here. Only addresses are compared, which is why the
    // segment is never cleared.
    EXPECT_EQ(reinterpret_cast<const char*>(c.slot) - base, c.index * SLOT_BYTES);
    EXPECT_EQ(&s.slot(c.index), c.slot);
    EXPECT_STREQ(slot_name(c.index), c.name);
  }
}

TEST(ClientSegmentTest, OneMessagePerSlotAndTheWaitingTextIsKept) {
  CLIENT_SEGMENT s;
  segment_clear(s);
  char out[SLOT_BYTES];
  EXPECT_FALSE(slot_receive(s.control, out));

  EXPECT_TRUE(slot_send(s.control, "<suspend/>"));
  // The refused send must leave the waiting text alone, so the receive below still gets the
  // suspend message. That receive empties the slot, and the one after it finds nothing.
  EXPECT_FALSE(slot_send(s.control, "<resume/>"));
  ASSERT_TRUE(slot_receive(s.control, out));
  EXPECT_STREQ(out, "<suspend/>");
  EXPECT_FALSE(slot_receive(s.control, out));

  slot_send(s.control, "<suspend/>");
  // Unlike slot_send, slot_force replaces a text that nobody has read yet.
  slot_force(s.control, "<quit/>");
  ASSERT_TRUE(slot_receive(s.control, out));
  EXPECT_STREQ(out, "<quit/>");
}

TEST(ClientSegmentTest, LongTextsArriveCutTo1022Characters) {
  CLIENT_SEGMENT s;
  segment_clear(s);
  char out[SLOT_BYTES];
  // 1022 characters just fit, 1023 is one too many and 1100 is well over. A cut text still counts
  // as sent, and each round's receive frees the slot for the next send.
  for (size_t length : {size_t{1022}, size_t{1023}, size_t{1100}}) {
    SCOPED_TRACE(length);
    std::string text(length, 'x');
    ASSERT_TRUE(slot_send(s.heartbeat, text.c_str()));
    ASSERT_TRUE(slot_receive(s.heartbeat, out));
    EXPECT_EQ(strlen(out), 1022u);
  }
}

TEST(ClientSegmentTest, UnterminatedPeerTextInTheLastSlotIsNotOverread) {
  lib_test::ScopedSlot slot(false);
  char* base = nullptr;
  ASSERT_EQ(make_mapped_file(slot.path("seg").c_str(), SEGMENT_BYTES, base), 0);
  CLIENT_SEGMENT& s = *reinterpret_cast<CLIENT_SEGMENT*>(base);
  // Filled directly, because slot_send would cut and terminate the text. With no zero byte in the
  // field, slot_receive has to stop at its own limit and add the terminator to its copy.
  memset(s.trickle_down.text, 'y', sizeof(s.trickle_down.text));
  s.trickle_down.present = 1;
  char out[SLOT_BYTES];
  ASSERT_TRUE(slot_receive(s.trickle_down, out));
  EXPECT_EQ(strlen(out), 1022u);
  release_mapping(base, SEGMENT_BYTES);
}

TEST(ClientSegmentTest, MappedFileIsSharedBetweenTwoMappings) {
  lib_test::ScopedSlot slot(false);
  const std::string path = slot.path("tavix_mmap_file");
  // The file starts at five bytes, so make_mapped_file has to grow an existing file to
  // SEGMENT_BYTES; the stat below checks that.
  slot.write("tavix_mmap_file", std::string(5, '\0'));
  char* client = nullptr;
  ASSERT_EQ(make_mapped_file(path.c_str(), SEGMENT_BYTES, client), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, SEGMENT_BYTES);

  char* app = nullptr;
  size_t bytes = 0;
  // The attaching side passes no size: it learns the length from the call and needs it later for
  // release_mapping.
  ASSERT_EQ(attach_mapped_file(path.c_str(), app, &bytes), 0);
  EXPECT_EQ(bytes, static_cast<size_t>(SEGMENT_BYTES));
  auto& from_client = *reinterpret_cast<CLIENT_SEGMENT*>(client);
  auto& in_app = *reinterpret_cast<CLIENT_SEGMENT*>(app);
  ASSERT_TRUE(slot_send(from_client.control, "<abort/>"));
  char out[SLOT_BYTES];
  ASSERT_TRUE(slot_receive(in_app.control, out));
  EXPECT_STREQ(out, "<abort/>");
  // The receive went through the other mapping, so an empty slot here shows that the full mark is
  // shared as well as the text.
  EXPECT_FALSE(slot_full(from_client.control));
  release_mapping(app, bytes);
  release_mapping(client, SEGMENT_BYTES);
}

TEST(ClientSegmentTest, AttachFailures) {
  lib_test::ScopedSlot slot(false);
  slot.write("empty", "");
  // Starts as a non-null pointer, so the null check below proves that a failed attach resets it.
  char* base = reinterpret_cast<char*>(&slot);
  EXPECT_EQ(attach_mapped_file(slot.path("empty").c_str(), base), E_SHMGET);
  EXPECT_EQ(base, nullptr);
  EXPECT_EQ(attach_mapped_file(slot.path("missing").c_str(), base), E_SHMGET);
  EXPECT_EQ(make_mapped_file(slot.path("zero").c_str(), 0, base), E_SHMGET);
  EXPECT_FALSE(slot.exists("zero"));

  // A key no segment has: the perror line and E_SHMGET.
  key_t key = ftok(slot.dir().c_str(), 'q');
  // With size 0 and no IPC_CREAT, shmget only looks a key up. A negative result confirms the key
  // is unused, which the checks below depend on.
  ASSERT_LT(shmget(key, 0, 0), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(attach_shmem(key, base), E_SHMGET);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("shmget in attach_shmem: "),
            std::string::npos);
  // Removing a key that has no segment counts as success.
  EXPECT_EQ(remove_shmem(key), 0);
}

// Segments of this process with this key, from the kernel's list.
int segments_made_here(key_t key) {
  FILE* f = fopen("/proc/sysvipc/shm", "r");
  // An unreadable list gives -1, not 0, so a caller expecting 0 fails instead of passing
  // unchecked. A missing header line does the same and skips the loop.
  if (!f) return -1;
  char line[512];
  int n = 0;
  if (!fgets(line, sizeof(line), f)) n = -1;  // the header
  while (n >= 0 && fgets(line, sizeof(line), f)) {
    long k = 0, id = 0, perms = 0, size = 0, cpid = 0;
    // The creator's pid must match too: IPC_PRIVATE is key 0, which private segments of other
    // processes also show.
    if (sscanf(line, "%ld %ld %lo %ld %ld", &k, &id, &perms, &size, &cpid) == 5 &&
        static_cast<key_t>(k) == key && cpid == getpid()) {
      n++;
    }
  }
  fclose(f);
  return n;
}

TEST(ClientSegmentTest, FailedMakeLeavesNoSegment) {
  lib_test::ScopedSlot slot(false);
  // Created, then refused the group: the segment goes again.
  key_t key = ftok(slot.dir().c_str(), 'g');
  char* base = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(make_shmem(key, SEGMENT_BYTES, -1, base), E_SHMGET);
  // IPC_PRIVATE: a new segment at every call that no job could find by key.
  EXPECT_EQ(make_shmem(IPC_PRIVATE, SEGMENT_BYTES, 0, base), E_SHMGET);
  // The capture covers both calls, so it is searched for the line that names IPC_PRIVATE.
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("IPC_PRIVATE"), std::string::npos) << lines;
  EXPECT_EQ(segments_made_here(key), 0);
  EXPECT_EQ(segments_made_here(IPC_PRIVATE), 0);
  remove_shmem(key);  // in case it failed
}

TEST(ClientSegmentTest, SystemVSegmentMadeByTheClientIsAttachedByKey) {
  lib_test::ScopedSlot slot(false);
  key_t key = ftok(slot.dir().c_str(), 's');
  char* client = nullptr;
  ASSERT_EQ(make_shmem(key, SEGMENT_BYTES, 0, client), 0);
  char* app = nullptr;
  ASSERT_EQ(attach_shmem(key, app), 0);
  // Sends from the attached side to the maker, the opposite direction to the mapped-file test.
  ASSERT_TRUE(slot_send(reinterpret_cast<CLIENT_SEGMENT*>(app)->status_report, "<x/>"));
  char out[SLOT_BYTES];
  EXPECT_TRUE(slot_receive(reinterpret_cast<CLIENT_SEGMENT*>(client)->status_report, out));
  EXPECT_EQ(release_shmem(app), 0);
  EXPECT_EQ(release_shmem(client), 0);
  // Detaching does not delete a System V segment; it outlives its users until it is removed. The
  // lookup below confirms that the key is gone.
  EXPECT_EQ(remove_shmem(key), 0);
  EXPECT_LT(shmget(key, 0, 0), 0);
}

}  // namespace
