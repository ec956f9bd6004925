#include "lib/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/lib_test_util.h"

namespace {

std::string text_of(const std::string& path) {
  std::string out;
  EXPECT_EQ(0, read_file_text(path.c_str(), out)) << path;
  return out;
}

TEST(ReplaceFileTest, ReplacesWholeFileAndLeavesNoTemporary) {
  lib_test::TempDir t;
  const std::string path = t / "state.xml";
  ASSERT_TRUE(lib_test::write_file(path, "old contents that are longer\n"));
  ASSERT_EQ(0, replace_file_contents(path, "new\n"));
  EXPECT_EQ("new\n", text_of(path));
  EXPECT_FALSE(path_exists((path + ".tmp").c_str()));

  // Empty contents are a valid replacement, not a failure.
  ASSERT_EQ(0, replace_file_contents(path, ""));
  EXPECT_EQ("", text_of(path));
}

TEST(ReplaceFileTest, FailureLeavesOldFileAsItWas) {
  lib_test::TempDir t;
  const std::string path = t / "state.xml";
  ASSERT_TRUE(lib_test::write_file(path, "old\n"));

  // The temporary name is taken by a directory: nothing can be written.
  ASSERT_EQ(0, mkdir((path + ".tmp").c_str(), 0755));
  EXPECT_EQ(E_FOPEN, replace_file_contents(path, "new\n"));
  EXPECT_EQ("old\n", text_of(path));
  ASSERT_EQ(0, rmdir((path + ".tmp").c_str()));

  // The target is a directory: the rename fails and the temporary goes.
  const std::string dir = t / "taken";
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  EXPECT_EQ(E_RENAME, replace_file_contents(dir, "new\n"));
  EXPECT_TRUE(is_directory(dir.c_str()));
  EXPECT_FALSE(path_exists((dir + ".tmp").c_str()));
}

// A source larger than one read of the copy loop, and a source that cannot
// be read (a directory), which must leave the old file.
TEST(ReplaceFileTest, FromDescriptorCopiesToTheEndOrLeavesOldFile) {
  lib_test::TempDir t;
  const std::string source = t / "source", path = t / "upload.dat";
  std::string big;
  for (int i = 0; i < 30000; i++) big += std::to_string(i) + "\n";
  ASSERT_GT(big.size(), 65536u * 2);
  ASSERT_TRUE(lib_test::write_file(source, big));
  ASSERT_TRUE(lib_test::write_file(path, "old\n"));
  int fd = open(source.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, replace_file_from(path, fd));
  close(fd);
  EXPECT_EQ(big, text_of(path));

  ASSERT_TRUE(lib_test::write_file(path, "old\n"));
  int dir_fd = open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  EXPECT_EQ(E_FREAD, replace_file_from(path, dir_fd));
  close(dir_fd);
  EXPECT_EQ("old\n", text_of(path));
  EXPECT_FALSE(path_exists((path + ".tmp").c_str()));

  // A bound: exactly the size passes, one byte less leaves the old file.
  for (size_t bound : {big.size(), big.size() - 1}) {
    ASSERT_TRUE(lib_test::write_file(path, "old\n"));
    fd = open(source.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const bool fits = bound == big.size();
    EXPECT_EQ(fits ? 0 : E_BUFFER_OVERFLOW, replace_file_from(path, fd, bound)) << bound;
    close(fd);
    EXPECT_EQ(fits ? big : "old\n", text_of(path)) << bound;
    EXPECT_FALSE(path_exists((path + ".tmp").c_str())) << bound;
  }
}

}  // namespace
