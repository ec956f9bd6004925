/*
 * Exercises the path functions against real files, directories and links made in a fresh TempDir
 * per test. Expected values sit in tables or literals, and read_text folds a result code and the
 * text into one string so that both are compared at once. TreeTest shares one directory layout
 * among the sizing, emptying and walking tests. Two cases need another process: giving up on a
 * deletion runs in a child caught by kChildHook, and the cross-filesystem move runs in a fork that
 * changes its directory.
 */
#include "lib/filesys.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "gtest/gtest.h"
#include "lib/clock.h"
#include "lib/dir_walker.h"
#include "lib/error_codes.h"
#include "lib/lib_test_util.h"

namespace {

using lib_test::TempDir;
using lib_test::write_file;

// Child side of RemoveFileGivesUpOnUndeletablePath (scaled clock).
int undeletable_child() {
  // Each failed check has its own exit status, so the parent's comparison with 0 shows which one
  // broke. The buffer is checked here because remove_file fills it in this process's memory, which
  // the parent cannot see.
  std::string path = lib_test::child_arg();
  double start = now_seconds();
  if (remove_file(path.c_str()) != E_UNLINK) return 1;
  if (now_seconds() - start < 5) return 2;
  if (path != tavix_failed_file) return 3;
  return 0;
}

// Runs during static initialisation, before main and thus before the tests. In a process started
// for this case, _exit ends it with the child's result at once; elsewhere the value is just false.
// The comma expression only gives the branch a bool type.
const bool kChildHook =
    lib_test::child_case_requested("undeletable") ? (_exit(undeletable_child()), true) : false;

std::string read_text(const std::string& path, unsigned max_len = 0, bool tail = false) {
  // The seed text shows whether a failed read really cleared the string: a missing file must give
  // empty brackets, not [stale].
  std::string text = "stale";
  int rc = read_file_text(path.c_str(), text, max_len, tail);
  return rc ? "rc " + std::to_string(rc) + " [" + text + "]" : text;
}

TEST(ProbeTest, LinksFilesAndDirectories) {
  TempDir t;
  ASSERT_TRUE(write_file(t / "file", "x"));
  ASSERT_EQ(0, mkdir((t / "dir").c_str(), 0700));
  ASSERT_EQ(0, symlink("dir", (t / "dirlink").c_str()));
  ASSERT_EQ(0, symlink("file", (t / "filelink").c_str()));
  ASSERT_EQ(0, symlink("nowhere", (t / "dangling").c_str()));
  // The columns set the lstat tests beside their stat forms. They differ only on links: dirlink is
  // a directory only when followed, filelink a regular file only when followed, and dangling
  // exists only as an entry.
  static const struct {
    const char* name;
    bool exists, entry, dir, dir_follow, link, reg, reg_follow;
  } cases[] = {
      {"file", true, true, false, false, false, true, true},
      {"dir", true, true, true, true, false, false, false},
      {"dirlink", true, true, false, true, true, false, false},
      {"filelink", true, true, false, false, true, false, true},
      {"dangling", false, true, false, false, true, false, false},
      {"missing", false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    std::string p = t / c.name;
    EXPECT_EQ(c.exists, path_exists(p.c_str())) << c.name;
    EXPECT_EQ(c.entry, entry_exists(p.c_str())) << c.name;
    EXPECT_EQ(c.dir, is_directory(p.c_str())) << c.name;
    EXPECT_EQ(c.dir_follow, is_directory_following_links(p.c_str())) << c.name;
    EXPECT_EQ(c.link, is_symbolic_link(p.c_str())) << c.name;
    EXPECT_EQ(c.reg, is_regular_file(p.c_str())) << c.name;
    EXPECT_EQ(c.reg_follow, is_regular_file_following_links(p.c_str())) << c.name;
  }
}

TEST(OpenWithRetryTest, MissingFilesAndCloseOnExec) {
  TempDir t;
  EXPECT_EQ(nullptr, open_with_retry((t / "missing").c_str(), "r"));
  // The failure here is a missing parent directory, which is not EINTR, so the call may sleep once
  // for up to a second before it gives null.
  EXPECT_EQ(nullptr, open_with_retry((t / "no/such/dir").c_str(), "w"));
  FILE* f = open_with_retry((t / "new").c_str(), "w");
  ASSERT_NE(nullptr, f);
  EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
  fclose(f);
  f = open_with_retry((t / "new").c_str(), "r");
  ASSERT_NE(nullptr, f);
  EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
  fclose(f);
}

TEST(ReadWholeFileTest, HeadTailAndLimits) {
  TempDir t;
  const std::string path = t / "f";
  ASSERT_TRUE(write_file(path, "0123456789abcdefghijklmno"));  // 25 bytes
  // With 25 bytes and a limit of 10, the tail read seeks to offset 15, which is 'f'. A limit of 25
  // equals the size and 30 exceeds it, so both read everything, as does 0, which means no limit.
  static const struct {
    unsigned max_len;
    bool tail;
    const char* text;
  } cases[] = {
      {10, true, "fghijklmno"},
      {10, false, "0123456789"},
      {0, true, "0123456789abcdefghijklmno"},
      {25, true, "0123456789abcdefghijklmno"},
      {30, false, "0123456789abcdefghijklmno"},
  };
  for (const auto& c : cases) {
    char* buf = nullptr;
    ASSERT_EQ(0, read_whole_file(path.c_str(), buf, c.max_len, c.tail))
        << c.max_len << "/" << c.tail;
    EXPECT_STREQ(c.text, buf) << c.max_len << "/" << c.tail;
    free(buf);
    EXPECT_EQ(c.text, read_text(path, c.max_len, c.tail));
  }
  char* buf = nullptr;
  EXPECT_EQ(E_NOT_FOUND, read_whole_file((t / "missing").c_str(), buf, 0, false));
  EXPECT_EQ(nullptr, buf);
}

TEST(ReadFileTextTest, StopsAtNulAndClearsOnFailure) {
  TempDir t;
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and the case would test nothing.
  ASSERT_TRUE(write_file(t / "nul", std::string("abc\0def", 7)));
  ASSERT_TRUE(write_file(t / "empty", ""));
  EXPECT_EQ("abc", read_text(t / "nul"));
  EXPECT_EQ("", read_text(t / "empty"));
  EXPECT_EQ("rc " + std::to_string(E_NOT_FOUND) + " []", read_text(t / "missing"));
}

TEST(CopyFileContentsTest, CopiesMoreThanOneBlockExactly) {
  TempDir t;
  std::string data;
  // The pattern repeats every 251 bytes, a prime, so it does not line up with power-of-two blocks
  // and a lost, repeated or swapped block shows up. Values run from 0 to 250, so the data holds
  // NUL bytes and has to be compared with memcmp.
  for (int i = 0; i < 150000; i++) data += static_cast<char>(i * 7 % 251);
  ASSERT_TRUE(write_file(t / "src", data));
  ASSERT_EQ(0, copy_file_contents((t / "src").c_str(), (t / "dst").c_str()));
  char* buf = nullptr;
  ASSERT_EQ(0, read_whole_file((t / "dst").c_str(), buf, 0, false));
  double size = 0;
  ASSERT_EQ(0, file_bytes((t / "dst").c_str(), size));
  EXPECT_EQ(static_cast<double>(data.size()), size);
  EXPECT_EQ(0, memcmp(data.data(), buf, data.size()));
  free(buf);
  EXPECT_EQ(E_FOPEN, copy_file_contents((t / "missing").c_str(), (t / "x").c_str()));
  EXPECT_EQ(E_FOPEN, copy_file_contents((t / "src").c_str(), (t / "no/dir").c_str()));
}

TEST(RemoveFileTest, MissingFilesAndLinks) {
  TempDir t;
  ASSERT_TRUE(write_file(t / "f", "x"));
  ASSERT_EQ(0, symlink("f", (t / "link").c_str()));
  ASSERT_EQ(0, symlink("nowhere", (t / "dangling").c_str()));
  EXPECT_EQ(0, remove_file((t / "missing").c_str()));
  EXPECT_EQ(0, remove_file((t / "link").c_str()));
  EXPECT_TRUE(path_exists((t / "f").c_str())) << "the link's target must stay";
  EXPECT_EQ(0, remove_file((t / "dangling").c_str()));
  // path_exists would be false for a dangling link even before the deletion, so only the lstat
  // form proves anything.
  EXPECT_FALSE(entry_exists((t / "dangling").c_str()));
  EXPECT_EQ(0, remove_file((t / "f").c_str()));
  EXPECT_FALSE(entry_exists((t / "f").c_str()));
}

TEST(RemoveFileTest, GivesUpOnUndeletablePath) {
  TempDir t;
  // unlink() refuses a directory even for root.
  const std::string dir = t / "busy";
  ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
  ASSERT_TRUE(write_file(dir + "/inside", "x"));
  EXPECT_EQ(0, lib_test::run_self("undeletable", "40", dir));
  EXPECT_TRUE(is_directory(dir.c_str()));
}

TEST(MakeDirectoryTest, ModeExistingAndLinks) {
  TempDir t;
  const std::string dir = t / "d";
  // A mask of 022 would turn 0771 into 0751, so the mode check below fails if the mask is applied.
  // The old mask is put back at once because it belongs to the whole process.
  mode_t old_mask = umask(022);
  EXPECT_EQ(0, make_directory(dir.c_str()));
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(0, stat(dir.c_str(), &st));
  EXPECT_EQ(0771u, st.st_mode & 07777) << "the umask must not apply";
  EXPECT_EQ(0, make_directory(dir.c_str()));
  ASSERT_EQ(0, symlink("d", (t / "link").c_str()));
  EXPECT_EQ(E_MKDIR, make_directory((t / "link").c_str()));
  ASSERT_TRUE(write_file(t / "file", ""));
  EXPECT_EQ(E_MKDIR, make_directory((t / "file").c_str()));
}

TEST(MakeDirectoryPathTest, CreatesEveryComponentBeforeASlash) {
  TempDir t;
  EXPECT_EQ(0, make_directory_path(t.path().c_str(), "a/b/c"));
  EXPECT_TRUE(is_directory((t / "a/b").c_str()));
  EXPECT_FALSE(entry_exists((t / "a/b/c").c_str()));
  EXPECT_EQ(0, make_directory_path(t.path().c_str(), "x/y/"));
  EXPECT_TRUE(is_directory((t / "x/y").c_str()));
  ASSERT_TRUE(write_file(t / "plain", ""));
  EXPECT_EQ(E_MKDIR, make_directory_path(t.path().c_str(), "plain/z/w"));
  // Together with the base this is exactly 4096 characters, the shortest total that is refused.
  std::string longest(PATH_BUFFER_SIZE - t.path().size(), 'n');
  EXPECT_EQ(E_BUFFER_OVERFLOW, make_directory_path(t.path().c_str(), longest.c_str()));
}

// top: a (10) .hidden (20) sub/ [b (30) deeper/ [c (40)]] loop -> .
//      outside -> a file of 1000 bytes elsewhere
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = t_ / "top";
    ASSERT_EQ(0, make_directory_path(t_.path().c_str(), "top/sub/deeper/"));
    ASSERT_TRUE(write_file(top_ + "/a", std::string(10, 'a')));
    ASSERT_TRUE(write_file(top_ + "/.hidden", std::string(20, 'h')));
    ASSERT_TRUE(write_file(top_ + "/sub/b", std::string(30, 'b')));
    ASSERT_TRUE(write_file(top_ + "/sub/deeper/c", std::string(40, 'c')));
    // Following this link would lead back into top again and again; following outside would add
    // 1000 bytes or delete keep.
    ASSERT_EQ(0, symlink(".", (top_ + "/loop").c_str()));
    ASSERT_EQ(0, make_directory((t_ / "elsewhere").c_str()));
    ASSERT_TRUE(write_file(t_ / "elsewhere/keep", std::string(1000, 'k')));
    ASSERT_EQ(0, symlink((t_ / "elsewhere").c_str(), (top_ + "/outside").c_str()));
  }
  TempDir t_;
  std::string top_;
};

TEST_F(TreeTest, DirectoryBytesCountsOnlyRegularFilesInside) {
  double size = -1;
  EXPECT_EQ(0, directory_bytes(top_.c_str(), size, false));
  // 10 + 20 at the top; the recursive sum adds 30 + 40 from sub and deeper. The second call starts
  // from the 30 left in size and still gives 100, since the function zeroes it first.
  EXPECT_EQ(30, size);
  EXPECT_EQ(0, directory_bytes(top_.c_str(), size, true));
  EXPECT_EQ(100, size);
  EXPECT_EQ(E_OPENDIR, directory_bytes((t_ / "missing").c_str(), size, true));
}

TEST_F(TreeTest, EmptyDirectoryRemovesEverythingButNotThroughLinks) {
  EXPECT_FALSE(directory_is_empty(top_.c_str()));
  EXPECT_EQ(0, empty_directory(top_.c_str()));
  EXPECT_TRUE(is_directory(top_.c_str()));
  EXPECT_TRUE(directory_is_empty(top_.c_str()));
  EXPECT_TRUE(path_exists((t_ / "elsewhere/keep").c_str()));
  EXPECT_EQ(0, empty_directory((t_ / "missing").c_str()));
  EXPECT_TRUE(directory_is_empty((t_ / "missing").c_str()));
}

TEST_F(TreeTest, WalkersSkipWhatTheyShould) {
  std::set<std::string> walked;
  DIR_WALKER walker(top_.c_str());
  std::string name;
  while (walker.next(name)) walked.insert(name);
  // Sets are compared since directory order is unspecified. DIR_WALKER leaves out .hidden, which
  // next_directory_entry returns below.
  EXPECT_EQ((std::set<std::string>{"a", "loop", "outside", "sub"}), walked);
  walker.close();
  EXPECT_FALSE(walker.next(name));
  DIR_WALKER none((t_ / "missing").c_str());
  EXPECT_FALSE(none.next(name));

  std::set<std::string> listed;
  DIR* dir = opendir(top_.c_str());
  ASSERT_NE(nullptr, dir);
  char entry[4];  // truncates longer names
  int rc;
  while ((rc = next_directory_entry(dir, entry, sizeof(entry))) == 0) listed.insert(entry);
  closedir(dir);
  EXPECT_EQ(E_NOT_FOUND, rc);
  // Four bytes hold three characters and a NUL: .hidden becomes .hi, while sub fits whole.
  EXPECT_EQ((std::set<std::string>{"a", ".hi", "loo", "out", "sub"}), listed);
}

TEST(MovePathTest, RenamesAndReportsMissingSource) {
  TempDir t;
  ASSERT_TRUE(write_file(t / "from", "data"));
  EXPECT_EQ(0, move_path((t / "from").c_str(), (t / "to").c_str()));
  EXPECT_FALSE(entry_exists((t / "from").c_str()));
  EXPECT_EQ("data", read_text(t / "to"));
  // Rename and mv both fail, then the missing source ends the call before the timed retries.
  EXPECT_EQ(E_FILE_MISSING, move_path((t / "from").c_str(), (t / "again").c_str()));
}

// rename() cannot cross filesystems, so this takes the move-tool path; the
// source name starts with '-' so that it would read as an option to mv.
TEST(MovePathTest, CrossesFilesystemsThroughTheMoveTool) {
  TempDir t;
  TempDir other("/dev/shm");
  if (other.path().empty()) GTEST_SKIP() << "no /dev/shm";
  struct stat here, there;
  ASSERT_EQ(0, stat(t.path().c_str(), &here));
  ASSERT_EQ(0, stat(other.path().c_str(), &there));
  // On one filesystem rename would succeed and the tool would not be reached.
  if (here.st_dev == there.st_dev) GTEST_SKIP() << "/dev/shm is on the same filesystem";
  ASSERT_TRUE(write_file(t / "-from", "data"));
  const std::string to = other / "to";
  // The child leaves through _exit so that it never goes on to run the remaining tests; status 100
  // tells a failed chdir from a failed move.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A relative name, in a child so that this process keeps its directory.
    if (chdir(t.path().c_str()) != 0) _exit(100);
    _exit(move_path("-from", to.c_str()) == 0 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(entry_exists((t / "-from").c_str()));
  EXPECT_EQ("data", read_text(to));
}

TEST(FilesystemSpaceTest, ReportsPlausibleSizes) {
  TempDir t;
  double total = -1, free_bytes = -1;
  ASSERT_EQ(0, filesystem_space(total, free_bytes, t.path().c_str()));
  EXPECT_GT(total, 0);
  EXPECT_GE(free_bytes, 0);
  EXPECT_LE(free_bytes, total);
  EXPECT_EQ(E_STATFS, filesystem_space(total, free_bytes, (t / "missing").c_str()));
}

TEST(SmallFileOpsTest, TouchTruncateAbsolutePath) {
  TempDir t;
  const std::string f = t / "f";
  EXPECT_EQ(0, touch_empty_file(f.c_str()));
  ASSERT_TRUE(write_file(f, "0123456789"));
  EXPECT_EQ(0, touch_empty_file(f.c_str()));  // an existing file is left alone
  EXPECT_EQ(0, truncate_file(f.c_str(), 4));
  // Only the first 4 of 10 bytes remain, which also shows that the second touch did not empty the
  // file.
  EXPECT_EQ("0123", read_text(f));
  EXPECT_EQ(E_TRUNCATE, truncate_file((t / "missing").c_str(), 0));
  EXPECT_EQ(E_FOPEN, touch_empty_file((t / "no/dir").c_str()));

  char cwd[PATH_BUFFER_SIZE], abs[PATH_BUFFER_SIZE];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
  to_absolute_path("x/y", abs);
  EXPECT_EQ(std::string(cwd) + "/x/y", abs);
  to_absolute_path("", abs);
  EXPECT_STREQ(cwd, abs);
}

}  // namespace
