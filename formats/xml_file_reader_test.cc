/*
 * Checks which paths open_regular_file takes, how XML_FILE_READER reports a bad file or root, and
 * who closes what. The fixture lays out a document, a FIFO, a directory and links to try them on.
 * Ownership is tested by counting the open descriptors before, during and after a reader's life.
 */
#include "formats/xml_file_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "formats/xml_parser_test_util.h"
#include "lib/error_codes.h"
#include "lib/lib_test_util.h"

namespace {

using lib_test::open_descriptors;

class XmlFileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(slot_.ok());
    slot_.write("doc.xml", "<?xml version=\"1.0\"?>\n<doc><a>1</a></doc>\n");
    // Nothing ever opens this FIFO for writing, so an open that blocked would hang the test.
    ASSERT_EQ(0, mkfifo("fifo", 0600));
    ASSERT_EQ(0, mkdir("dir", 0700));
    ASSERT_EQ(0, symlink("doc.xml", "doc_link"));
    ASSERT_EQ(0, symlink("fifo", "fifo_link"));
    // The target is never created: the link itself exists, but opening it fails as for a missing
    // file.
    ASSERT_EQ(0, symlink("gone", "dangling"));
  }
  lib_test::ScopedSlot slot_;
};

TEST_F(XmlFileReaderTest, OpensOnlyRegularFilesAndNeverBlocks) {
  static const struct {
    const char* path;
    bool opened;
    bool missing;
    const char* reason;
  } cases[] = {
      {"doc.xml", true, false, ""},
      {"doc_link", true, false, ""},
      {"fifo", false, false, "'fifo' is not a regular file"},
      {"fifo_link", false, false, "'fifo_link' is not a regular file"},
      {"dir", false, false, "'dir' is not a regular file"},
      {"/dev/null", false, false, "'/dev/null' is not a regular file"},
      {"gone", false, true, "open('gone'): No such file or directory"},
      {"dangling", false, true, "open('dangling'): No such file or directory"},
      {"doc.xml/x", false, false, "open('doc.xml/x'): Not a directory"},
  };
  // A path below a regular file, doc.xml/x, fails with a different error from an absent name, so
  // it is refused without counting as missing.
  for (const auto& c : cases) {
    // Both outputs start with a wrong value, so a call that left one of them unset would be
    // caught.
    std::string reason = "stale";
    bool missing = !c.missing;
    FILE* f = open_regular_file(c.path, reason, missing);
    EXPECT_EQ(c.opened, f != nullptr) << c.path;
    EXPECT_EQ(c.missing, missing) << c.path;
    EXPECT_EQ(c.reason, reason) << c.path;
    if (!f) continue;
    // Reads block again as usual, and the descriptor is not inherited.
    EXPECT_EQ(0, fcntl(fileno(f), F_GETFL) & O_NONBLOCK) << c.path;
    // Close-on-exec is a flag of the descriptor, read with F_GETFD, while O_NONBLOCK above is a
    // status flag read with F_GETFL.
    EXPECT_NE(0, fcntl(fileno(f), F_GETFD) & FD_CLOEXEC) << c.path;
    fclose(f);
  }
}

TEST_F(XmlFileReaderTest, OpenChecksTheRootAndTheParserGoesOn) {
  XML_FILE_READER reader;
  ASSERT_EQ(0, reader.open("doc.xml", "doc"));
  // open() has already consumed the root's start tag, so the next item is its first child.
  ASSERT_TRUE(reader.xp.next_tag());
  EXPECT_STREQ("a", reader.xp.item);
  int a = 0;
  EXPECT_TRUE(reader.xp.elem_int("a", a));
  EXPECT_EQ(1, a);

  XML_FILE_READER wrong;
  // This file opens and only its root differs, hence the syntax error; the FIFO below is refused
  // before any parsing.
  EXPECT_EQ(E_XML_SYNTAX, wrong.open("doc.xml", "other"));
  XML_FILE_READER fifo;
  EXPECT_EQ(E_FOPEN, fifo.open("fifo", "doc"));
  EXPECT_FALSE(fifo.missing());
  EXPECT_EQ("'fifo' is not a regular file", fifo.failure());
  EXPECT_EQ(nullptr, fifo.file());
}

// The reader closes what it opened, on every way out, and never a file it
// was handed.
TEST_F(XmlFileReaderTest, ClosesOnlyWhatItOpened) {
  // Counting from here leaves out the descriptors the test program already holds.
  const int before = open_descriptors();
  {
    XML_FILE_READER reader;
    ASSERT_EQ(E_XML_SYNTAX, reader.open("doc.xml", "other"));
    // A wrong root does not close the file at once: the reader holds it until the next open or its
    // own end.
    EXPECT_EQ(before + 1, open_descriptors());
    ASSERT_EQ(0, reader.open("doc.xml", "doc"));  // the first file is closed here
    EXPECT_EQ(before + 1, open_descriptors());
  }
  EXPECT_EQ(before, open_descriptors());

  XmlDoc doc("<doc>\n<a>2</a></doc>");
  {
    XML_FILE_READER reader;
    // attach leaves owned_ false, so the reader's destructor at the end of this block must not
    // close the document's file.
    EXPECT_EQ(0, reader.attach(doc.file(), "doc"));
    EXPECT_EQ(doc.file(), reader.file());
  }
  EXPECT_EQ("\n<a>2</a></doc>", doc.rest());  // still open, read no further
}

}  // namespace
