#include "formats/xml_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/xml_parser_test_util.h"
#include "lib/lib_test_util.h"

namespace {

std::string items_of(const std::string& text) {
  XmlDoc doc(text);
  std::string all;
  for (int i = 0; i < 50; ++i) {
    std::string item = doc.next();
    all += item;
    if (item == "END") break;
    all += "|";
  }
  return all;
}

TEST(XmlParserTest, ItemsOfDocuments) {
  static const struct {
    std::string input;
    std::string items;
  } cases[] = {
      {"<a>", "T:a|END"},
      {"</a>", "T:/a|END"},
      {"<a/>", "T:a/|END"},
      {"<a />", "T:a/|END"},
      {"<a x=\"1\"  y='2'>", "T:a|END"},
      {"<a href=\"x/y\">", "T:a/|END"},  // a '/' anywhere lands in the tag text
      {"<>< b>", "T:|T:|END"},
      {"<a>  hello  world \n</a>", "T:a|X:hello  world|T:/a|END"},
      {"\xa0x\xa0<a>", "X:\xa0x\xa0|T:a|END"},  // high bytes are not white space
      {"<a><!-- c > -- --><b>", "T:a|T:b|END"},
      {"<!-- a -> b --><a>", "T:a|END"},
      {"<!---->x<a>", "X:x|T:a|END"},
      {"<!-->--><a>", "T:a|END"},  // the "--" opening a comment does not end it
      {"<![CDATA[ <x> &amp; ]]><a>", "X:<x> &amp;|T:a|END"},
      {"<![CDATA[a]]b]>]]><a>", "X:a]]b]>|T:a|END"},
      {"<![CDATA[]]><a>", "X:|T:a|END"},
      {"< ![CDATA[x]]>", "T:|END"},  // not CDATA once white space came first
      // end of input in every state
      {"", "END"},
      {"  \n\t ", "END"},
      {"<a>text at end", "T:a|END"},
      {"<a>< b c", "T:a|END"},
      {"<a><b", "T:a|END"},
      {"<a><!-- never closed --", "T:a|END"},
      {"<a><![CDATA[ never closed ]]", "T:a|END"},
      // a 0 byte is end of input
      {std::string("<a>\0<b>", 7), "T:a|END"},
      {std::string("<a>x\0y<b>", 9), "T:a|END"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.items, items_of(c.input)) << "input: " << c.input;
  }
}

// Nothing after a 0 byte is read, whichever reader meets it: the input has
// ended as at end of file, and stays ended.
TEST(XmlParserTest, ZeroByteEndsTheInputForGood) {
  static const std::string cases[] = {
      std::string("<a>x\0y<b>", 9),         std::string("<a>\0<b>", 7),
      std::string("<a><!-- \0 --><b>", 16), std::string("<a><![CDATA[\0]]><b>", 19),
      std::string("<a><c\0><b>", 10),
  };
  for (const std::string& input : cases) {
    XmlDoc doc(input);
    ASSERT_EQ("T:a", doc.next()) << input;
    for (int i = 0; i < 3; ++i) EXPECT_EQ("END", doc.next()) << input << " read " << i;
    doc.parser.skip_element("a", false, "test");
    EXPECT_EQ("END", doc.next()) << input;
  }
  // A numeric reader that meets the 0 byte leaves nothing for the loop.
  XmlDoc doc(std::string("<v>\0</v><w>1</w>", 16));
  ASSERT_EQ("T:v", doc.next());
  int v = 7;
  EXPECT_FALSE(doc.parser.elem_int("v", v));
  EXPECT_EQ(7, v);
  doc.parser.skip_element(doc.parser.item, false, "test");
  EXPECT_EQ("END", doc.next());
}

TEST(XmlParserTest, AttributeText) {
  static const struct {
    std::string input;
    size_t size;
    std::string attrs;
  } cases[] = {
      {"<a x=\"1\"  y='2'>", 256, "x=\"1\"  y='2'"},
      {"<a href=\"x/y\">", 256, "href=\"xy\""},  // the '/' went to the tag text
      {"<a>", 256, ""},
      {"<a x=\"123456789\">", 8, "x=\"1234"},
  };
  for (const auto& c : cases) {
    XmlDoc doc(c.input);
    std::vector<char> attrs(c.size, 'z');
    ASSERT_TRUE(doc.parser.next_tag(attrs.data(), attrs.size())) << c.input;
    EXPECT_EQ(c.attrs, std::string(attrs.data())) << c.input;
  }
  // Text after a tag with attributes leaves the attribute buffer empty.
  XmlDoc doc("<a x='1'>text<");
  char attrs[16];
  ASSERT_TRUE(doc.parser.next_tag(attrs, sizeof(attrs)));
  ASSERT_TRUE(doc.parser.next_tag(attrs, sizeof(attrs)));
  EXPECT_STREQ("", attrs);
}

TEST(XmlParserTest, LongItems) {
  // A tag of 300 characters is read whole but cut to 246.
  std::string name(300, 'n');
  XmlDoc tag("<" + name + "><next>");
  EXPECT_EQ("T:" + name.substr(0, 246), tag.next());
  EXPECT_EQ("T:next", tag.next());

  // The item buffer holds 4095 characters; one more does not fit.
  static const struct {
    size_t length;
    bool fits;
  } cases[] = {{4095, true}, {4096, false}, {5000, false}};
  for (const auto& c : cases) {
    XmlDoc text(std::string(c.length, 'x') + "<a>");
    EXPECT_EQ(c.fits, text.parser.next_tag()) << "text of " << c.length;
    if (c.fits) {
      EXPECT_EQ(246u, strlen(text.parser.item));
    }
    XmlDoc long_tag("<" + std::string(c.length, 'x') + ">");
    EXPECT_EQ(c.fits, long_tag.parser.next_tag()) << "tag of " << c.length;
  }
}

TEST(XmlParserTest, FailureKeepsItemKindAndTerminatesItem) {
  XmlDoc doc("<a>" + std::string(5000, 'x'));
  ASSERT_EQ("T:a", doc.next());
  EXPECT_FALSE(doc.parser.next_tag());
  EXPECT_TRUE(doc.parser.item_is_tag);
  EXPECT_LT(strlen(doc.parser.item), sizeof(doc.parser.item));
}

TEST(XmlParserTest, NeverReadsPastTheTag) {
  XmlDoc doc("<a>\n<b> line two\n");
  ASSERT_EQ("T:a", doc.next());
  EXPECT_EQ("\n<b> line two\n", doc.rest());

  // After text the '<' of the next tag is pushed back, not lost.
  XmlDoc text("value<b>rest");
  ASSERT_EQ("X:value", text.next());
  ASSERT_EQ("T:b", text.next());
  EXPECT_EQ("rest", text.rest());
}

// Each item's line is where its first character stands: a job checker
// points the project at that line. A value an element reader took is no
// item: what is logged after it refused the value is about the tag.
TEST(XmlParserTest, ItemLinesAndTheWatch) {
  struct Lines : XML_ITEM_WATCH {
    std::vector<long> seen;
    void item_read(long line) override { seen.push_back(line); }
  } watch;
  XmlDoc doc(
      "<?xml version=\"1.0\"?>\n<root>\n  <!-- two\nlines -->\n  <n>\n\n   12\n</n>\n"
      "<t>a\nb</t>\n  stray\n</root>");
  doc.parser.watch = &watch;
  ASSERT_TRUE(doc.parser.match_start("root"));
  EXPECT_EQ(0, doc.parser.item_line);
  ASSERT_EQ("T:n", doc.next());
  EXPECT_EQ(5, doc.parser.item_line);
  ASSERT_EQ("X:12", doc.next());
  EXPECT_EQ(7, doc.parser.item_line);
  ASSERT_EQ("T:/n", doc.next());  // after the pushed-back '<' of a text
  EXPECT_EQ(8, doc.parser.item_line);
  std::string text;
  ASSERT_TRUE(doc.parser.next_tag());
  ASSERT_TRUE(doc.parser.elem_string("t", text));  // consumes "a\nb" and "/t"
  EXPECT_EQ(9, doc.parser.item_line);
  ASSERT_EQ("X:stray", doc.next());
  EXPECT_EQ(11, doc.parser.item_line);
  ASSERT_EQ("T:/root", doc.next());
  EXPECT_EQ(12, doc.parser.item_line);
  EXPECT_EQ((std::vector<long>{5, 7, 8, 9, 11, 12}), watch.seen);
  EXPECT_EQ("END", doc.next());
  EXPECT_EQ(6u, watch.seen.size());  // the end of input is no item

  // Lines read whole are counted too, so tokenizing can go on after them.
  XmlDoc lines("<a>\nline two\n<b>");
  ASSERT_EQ("T:a", lines.next());
  char buf[64];
  ASSERT_TRUE(lines.stream.read_line(buf, sizeof(buf)));  // rest of line 1
  ASSERT_TRUE(lines.stream.read_line(buf, sizeof(buf)));
  ASSERT_EQ("T:b", lines.next());
  EXPECT_EQ(3, lines.parser.item_line);
}

TEST(XmlParserTest, MatchStart) {
  static const struct {
    std::string input;
    bool match;
  } cases[] = {
      {"<root>", true},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>", true},
      {"<!-- note -->\n<root version='2'>", true},
      {"<?xml version=\"1.0\"?><?xml version=\"1.0\"?><root>", false},
      {"text<root>", false},
      {"<other>", false},
      {"<root", false},
      {"", false},
  };
  for (const auto& c : cases) {
    XmlDoc doc(c.input);
    EXPECT_EQ(c.match, doc.parser.match_start("root")) << c.input;
    EXPECT_STREQ("", doc.parser.item) << c.input;
  }
  XmlDoc text("text<root>");
  text.parser.item_is_tag = true;
  EXPECT_FALSE(text.parser.match_start("root"));
  EXPECT_FALSE(text.parser.item_is_tag);
}

TEST(XmlParserTest, SkipElement) {
  static const struct {
    std::string input;
    std::string after;  // the items that follow the skip
  } cases[] = {
      {"<a><a>x</a><b/><c>y</c><a/></a><next>", "T:next|END"},
      {"<a><b><b></b></b></a><next>", "T:next|END"},
      {"<a></b></c><b></a></b></a><next>", "T:next|END"},
      {"<a/><next>", "T:next|END"},
      {"<a x='1/2'><next>", "T:next|END"},  // counts as self-closing
      {"<a><!-- </a> --><![CDATA[ </a> ]]></a><next>", "T:next|END"},
      {"<a><" + std::string(300, 'x') + "></a><next>", "T:next|END"},
      {"<a><![CDATA[" + std::string(1000, 'c') + "</a>]]></a><next>", "T:next|END"},
      {"<a><b>", "END"},
      {"<a><b><!-- ", "END"},
  };
  for (const auto& c : cases) {
    XmlDoc doc(c.input);
    ASSERT_TRUE(doc.parser.next_tag()) << c.input;
    doc.parser.skip_element(doc.parser.item, false, "test");
    std::string after;
    for (std::string item; (item = doc.next()) != "END";) after += item + "|";
    EXPECT_EQ(c.after, after + "END") << c.input;
  }
}

TEST(XmlParserTest, SkipElementSurvivesDeepNesting) {
  const int depth = 200000;
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<a>";
  for (int i = 0; i < depth; ++i) text += "</a>";
  XmlDoc doc(text + "<next>");
  ASSERT_EQ("T:a", doc.next());
  doc.parser.skip_element(doc.parser.item, false, "test");
  EXPECT_EQ("T:next", doc.next());
}

TEST(XmlParserTest, SkipElementVerboseMessage) {
  XmlDoc doc("<odd_tag>1</odd_tag><next>");
  ASSERT_TRUE(doc.parser.next_tag());
  testing::internal::CaptureStderr();
  doc.parser.skip_element(doc.parser.item, true, "parse_things");
  std::string message = testing::internal::GetCapturedStderr();
  const std::string tail = ": Unrecognized XML tag '<odd_tag>' in parse_things; skipping\n";
  ASSERT_GT(message.size(), tail.size());
  EXPECT_EQ(tail, message.substr(message.size() - tail.size()));
  EXPECT_EQ("T:next", doc.next());
}

TEST(XmlParserTest, SkipElementVerboseQuotesSafelyAndStopsAfterALimit) {
  std::string text;
  for (int i = 0; i < 150; i++) text += "<odd\x1b[2J>1</odd\x1b[2J>";
  XmlDoc doc(text + "<next>");
  lib_test::StderrCapture capture;
  for (int i = 0; i < 150; i++) {
    ASSERT_TRUE(doc.parser.next_tag());
    doc.parser.skip_element(doc.parser.item, true, "parse_things");
  }
  EXPECT_EQ("T:next", doc.next());
  EXPECT_EQ(50, doc.parser.unexpected_not_logged());
  EXPECT_EQ(std::vector<std::string>(100, "'<odd\\x1b[2J>' in parse_things; skipping"),
            capture.after(": Unrecognized XML tag "));
  // A new file starts a new count.
  doc.parser.attach(&doc.stream);
  EXPECT_EQ(0, doc.parser.unexpected_not_logged());
  EXPECT_TRUE(doc.parser.log_unexpected());
}

TEST(XmlParserTest, UnattachedParserReadsNothing) {
  XML_PARSER parser;
  EXPECT_FALSE(parser.next_tag());
  EXPECT_FALSE(parser.match_start("root"));
  parser.skip_element("a", false, "test");
  IO_STREAM stream;
  parser.attach(&stream);
  EXPECT_FALSE(parser.next_tag());
}

}  // namespace
