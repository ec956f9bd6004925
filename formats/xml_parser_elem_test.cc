/*
 * Runs the element readers on small documents held in memory and checks three things: the result,
 * the stored value and the item the parser gives next. That last check matters because a refused
 * element may be partly consumed, and skip_element depends on where reading stopped. Tables of
 * cases cover each reader alone, then a full record loop combines them with match_start, next_tag
 * and skip_element. Each case builds a new XmlDoc, so no parser state passes from one to another.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "formats/xml_parser.h"
#include "formats/xml_parser_test_util.h"

namespace {

// Each case is one element named v followed by <after>; the reader is run on
// its start tag, then the next item shows how much was consumed.
struct Case {
  std::string input;
  bool ok;
  // Written as "T:" and tag text, "X:" and character data, or "END" when no item is left.
  std::string next;  // item after the reader ran
};

// The value starts as 77, which no case expects, so a store on failure or a missing store on
// success shows. The expected value of a failing case is ignored.
template <typename T>
void run_numeric(const char* what, const Case& c, T expected,
                 bool (XML_PARSER::*reader)(const char*, T&)) {
  // The added tag gives the reader something to run into. For the input "<v>1" it is taken in
  // place of the missing end tag, which is why that case expects "END".
  XmlDoc doc(c.input + "<after>");
  ASSERT_TRUE(doc.parser.next_tag()) << c.input;
  const T sentinel = static_cast<T>(77);
  T value = sentinel;
  EXPECT_EQ(c.ok, (doc.parser.*reader)("v", value)) << what << ": " << c.input;
  EXPECT_EQ(c.ok ? expected : sentinel, value) << what << ": " << c.input;
  EXPECT_EQ(c.next, doc.next()) << what << ": " << c.input;
}

// The failing cases differ in how far reading went. A bad number leaves "/v" unread, a wrong end
// tag such as "/w" is consumed, and a nested "<w>" is consumed as the value, leaving its text "1".
// The self-closing form has the tag text "v/", which does not equal "v", so nothing is read.
TEST(XmlElemTest, Int) {
  static const struct {
    Case c;
    int value;
  } cases[] = {
      {{"<v> 12 </v>", true, "T:after"}, 12},
      {{"<v>012</v>", true, "T:after"}, 10},
      {{"<v>0x1F</v>", true, "T:after"}, 31},
      {{"<v>-2147483648</v>", true, "T:after"}, -2147483647 - 1},
      {{"<v>2147483647</v>", true, "T:after"}, 2147483647},
      {{"<v></v>", true, "T:after"}, 0},
      {{"<v><![CDATA[ 7 ]]></v>", true, "T:after"}, 7},
      {{"<v>5<!-- late --></v>", true, "T:after"}, 5},
      {{"<v>2147483648</v>", false, "T:/v"}, 0},
      {{"<v>-2147483649</v>", false, "T:/v"}, 0},
      {{"<v>99999999999</v>", false, "T:/v"}, 0},
      {{"<v>12abc</v>", false, "T:/v"}, 0},
      {{"<v>1 2</v>", false, "T:/v"}, 0},
      {{"<v>08</v>", false, "T:/v"}, 0},
      {{"<v>12</w>", false, "T:after"}, 0},
      {{"<v><w>1</w></v>", false, "X:1"}, 0},
      {{"<v/>", false, "T:after"}, 0},
      {{"<w>1</w>", false, "X:1"}, 0},  // another element: nothing consumed
      {{"<v>1", false, "END"}, 0},
  };
  for (const auto& c : cases) run_numeric<int>("int", c.c, c.value, &XML_PARSER::elem_int);
}

// The largest value and the one above it differ only in the range error, and "-1" is refused
// before strtoull could wrap it.
TEST(XmlElemTest, Uint64) {
  static const struct {
    Case c;
    uint64_t value;
  } cases[] = {
      {{"<v>18446744073709551615</v>", true, "T:after"}, UINT64_MAX},
      {{"<v>0x10</v>", true, "T:after"}, 16},
      {{"<v></v>", true, "T:after"}, 0},
      {{"<v>18446744073709551616</v>", false, "T:/v"}, 0},
      {{"<v>-1</v>", false, "T:/v"}, 0},
      {{"<v>7x</v>", false, "T:/v"}, 0},
  };
  for (const auto& c : cases) {
    run_numeric<uint64_t>("uint64", c.c, c.value, &XML_PARSER::elem_uint64);
  }
}

// The expected values are exactly representable in binary, so comparing with EXPECT_EQ is sound.
// 1e999 overflows, and 1.5.2 leaves ".2" unconverted.
TEST(XmlElemTest, Double) {
  static const struct {
    Case c;
    double value;
  } cases[] = {
      {{"<v>1.5</v>", true, "T:after"}, 1.5},     {{"<v>\n 2e3 \n</v>", true, "T:after"}, 2000},
      {{"<v>-0.25</v>", true, "T:after"}, -0.25}, {{"<v></v>", true, "T:after"}, 0},
      {{"<v>1e999</v>", false, "T:/v"}, 0},       {{"<v>1.5.2</v>", false, "T:/v"}, 0},
      {{"<v>abc</v>", false, "T:/v"}, 0},
  };
  for (const auto& c : cases) run_numeric<double>("double", c.c, c.value, &XML_PARSER::elem_double);
}

TEST(XmlElemTest, Bool) {
  static const struct {
    Case c;
    bool value;
  } cases[] = {
      {{"<v/>", true, "T:after"}, true},
      {{"<v />", true, "T:after"}, true},
      {{"<v>1</v>", true, "T:after"}, true},
      {{"<v> 0 </v>", true, "T:after"}, false},
      {{"<v>0x10</v>", true, "T:after"}, true},
      {{"<v></v>", false, "T:after"}, false},  // the end tag is consumed
      {{"<v>yes</v>", false, "T:/v"}, false},
      {{"<v>1</w>", false, "T:after"}, false},
      {{"<vv/>", false, "T:after"}, false},
  };
  // run_numeric does not suit bool: its 77 would become true, and a reader that failed to store
  // true would go unnoticed.
  for (const auto& c : cases) {
    XmlDoc doc(c.c.input + "<after>");
    ASSERT_TRUE(doc.parser.next_tag()) << c.c.input;
    // Start from the opposite of the expected value so that a store shows.
    bool value = !c.value;
    EXPECT_EQ(c.c.ok, doc.parser.elem_bool("v", value)) << c.c.input;
    EXPECT_EQ(c.c.ok ? c.value : !c.value, value) << c.c.input;
    EXPECT_EQ(c.c.next, doc.next()) << c.c.input;
  }
}

// Each case runs twice, through elem_text and elem_string, which share the reading of the value.
// "&amp;lt;" becomes "&lt;" and no more, since a replacement is not decoded again, while CDATA
// keeps its "&amp;" as it stands.
TEST(XmlElemTest, Text) {
  static const struct {
    Case c;
    std::string value;
  } cases[] = {
      {{"<v>  a  b  </v>", true, "T:after"}, "a  b"},
      {{"<v>a &amp;lt; b &#65;</v>", true, "T:after"}, "a &lt; b A"},
      {{"<v><![CDATA[ a < &amp; ]]></v>", true, "T:after"}, "a < &amp;"},
      {{"<v></v>", true, "T:after"}, ""},
      {{"<v/>", true, "T:after"}, ""},
      {{"<v />", true, "T:after"}, ""},
      {{"<v>x<!-- c --></v>", true, "T:after"}, "x"},
      {{"<v>" + std::string(31, 'f') + "</v>", true, "T:after"}, std::string(31, 'f')},  // fills it
      {{"<v><w>x</w></v>", false, "X:x"}, ""},
      {{"<v>x</w>", false, "T:after"}, ""},
      {{"<v>x", false, "END"}, ""},
  };
  for (const auto& c : cases) {
    XmlDoc doc(c.c.input + "<after>");
    ASSERT_TRUE(doc.parser.next_tag()) << c.c.input;
    // With 32 bytes, the case of 31 letters fills the buffer exactly, terminator included.
    char buf[32];
    EXPECT_EQ(c.c.ok, doc.parser.elem_text("v", buf, sizeof(buf))) << c.c.input;
    // After a failure the buffer's content is unspecified, so it is compared only on success.
    if (c.c.ok) {
      EXPECT_EQ(c.value, std::string(buf)) << c.c.input;
    }
    EXPECT_EQ(c.c.next, doc.next()) << c.c.input;

    // The first parser has consumed its input, so the second reader needs a new document. Unlike
    // the buffer, the string must still be "old" after a failure.
    XmlDoc again(c.c.input + "<after>");
    ASSERT_TRUE(again.parser.next_tag());
    std::string s = "old";
    EXPECT_EQ(c.c.ok, again.parser.elem_string("v", s)) << c.c.input;
    EXPECT_EQ(c.c.ok ? c.value : "old", s) << c.c.input;
  }
}

TEST(XmlElemTest, TextBufferLimits) {
  // Too long for the caller's buffer: refused, but the buffer is terminated.
  XmlDoc doc("<v>0123456789</v>");
  ASSERT_TRUE(doc.parser.next_tag());
  char buf[8];
  // Leaves no zero byte, so the length check below depends on the reader's own terminator. Seven
  // characters are stored, the eighth does not fit, and buf[7] becomes 0.
  memset(buf, 'z', sizeof(buf));
  EXPECT_FALSE(doc.parser.elem_text("v", buf, sizeof(buf)));
  EXPECT_LT(strlen(buf), sizeof(buf));

  // Another element leaves the buffer as it was.
  XmlDoc other("<w>x</w>");
  ASSERT_TRUE(other.parser.next_tag());
  char keep[8] = "keep";
  EXPECT_FALSE(other.parser.elem_text("v", keep, sizeof(keep)));
  EXPECT_STREQ("keep", keep);

  // A string element holds up to 262143 characters, far beyond an item.
  static const struct {
    // 5000 is more than the 4096 bytes of item, showing that the value does not pass through it;
    // the other two lengths lie on either side of the limit.
    size_t length;
    bool ok;
  } cases[] = {{5000, true}, {262143, true}, {262144, false}};
  for (const auto& c : cases) {
    std::string value(c.length, 's');
    XmlDoc big("<v>" + value + "</v>");
    ASSERT_TRUE(big.parser.next_tag());
    std::string s;
    EXPECT_EQ(c.ok, big.parser.elem_string("v", s)) << c.length;
    if (c.ok) {
      EXPECT_EQ(value, s) << c.length;
    }
  }
}

TEST(XmlElemTest, RecordLoop) {
  // The loop every record parser runs: readers in turn, skip what none takes.
  XmlDoc doc(
      "<?xml version=\"1.0\"?>\n<rec>\n  <n>3</n>\n  <!-- note -->\n  <odd><n>9</n></odd>\n"
      "  <bad>x1</bad>\n  <name>A &amp; B</name>\n  <on/>\n</rec>\n");
  // Passes over the XML declaration and consumes "<rec>", so the loop starts with the first child.
  ASSERT_TRUE(doc.parser.match_start("rec"));
  int n = 0, bad = -1;
  bool on = false;
  char name[32] = "";
  bool complete = false;
  while (doc.parser.next_tag()) {
    XML_PARSER& p = doc.parser;
    if (!p.item_is_tag) continue;
    // Only this end tag proves the record whole, because next_tag also returns false when input
    // ends early.
    if (!strcmp(p.item, "/rec")) {
      complete = true;
      break;
    }
    if (p.elem_int("n", n)) continue;
    // "x1" is refused with "/bad" unread. The readers below compare names with item, still "bad",
    // and read nothing, so skip_element ends at "/bad".
    if (p.elem_int("bad", bad)) continue;
    if (p.elem_text("name", name, sizeof(name))) continue;
    if (p.elem_bool("on", on)) continue;
    // For "odd" this passes over the nested "<n>9</n>" too, so n keeps the 3 read from the
    // record's own element.
    p.skip_element(p.item, false, "test");
  }
  EXPECT_TRUE(complete);
  EXPECT_EQ(3, n);
  EXPECT_EQ(-1, bad);
  EXPECT_STREQ("A & B", name);
  EXPECT_TRUE(on);
}

}  // namespace
