/*
 * Tests the helpers that pull values out of single lines, decode character references and copy
 * whole elements out of an open file. Most tests are tables of inputs and expected results, and
 * outputs often start with a known old value to show whether a call wrote to them. The dup_element
 * tests share one file between two readers: the parser consumes the start tag, dup_element reads
 * on from the same FILE, and the parser's next item then shows where the copying stopped.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "formats/xml_parser.h"
#include "formats/xml_parser_test_util.h"
#include "lib/error_codes.h"

namespace {

TEST(XmlLineTest, DecodeEntities) {
  static const struct {
    std::string input;
    std::string output;
  } cases[] = {
      {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
      {"&amp;lt;", "&lt;"},  // each replacement is read once
      {"&#65;B", "AB"},
      {"&#65B", "AB"},       // no ';' at all: goes on after the digits
      {"&#65 x; y", "A y"},  // goes on after the next ';'
      {"&#321;", "A"},       // the low 8 bits
      {"&#x41;", "&#x41;"},  // not a decimal number
      {"&#;", "&#;"},
      {"a & b &c", "a & b &c"},  // a lone '&' is copied
      {"x &quo", "x &quo"},      // truncated at the end
      {"&", "&"},
      {"x&#", "x&#"},
      {"&#97;&#98;&#99;", "abc"},
      {"", ""},
  };
  // Two rows worked through: 321 is 0x141, and its low byte 0x41 is 'A'. In "&#65 x; y" the number
  // ends before the space, the next ';' is the one after x, and all up to it is dropped, which
  // leaves "A y".
  for (const auto& c : cases) {
    std::string buf = c.input;
    // Decoding is done in place and the std::string keeps its old length, so the result is
    // compared only up to the first zero byte.
    decode_entities(&buf[0]);
    EXPECT_EQ(c.output, std::string(buf.c_str())) << c.input;
  }
  // A null string is accepted; the test is simply that the call returns.
  decode_entities(nullptr);
}

TEST(XmlLineTest, LineText) {
  static const struct {
    const char* line;
    size_t size;
    bool ok;
    std::string text;
  } cases[] = {
      {"<soft_link>  ../../projects/a b.vdi  </soft_link>\n", 64, true, "../../projects/a b.vdi"},
      {"x <soft_link>a &amp; b</soft_link>", 64, true, "a & b"},
      {"<soft_link></soft_link>", 64, true, ""},
      {"<soft_link>abcdefgh</soft_link>", 5, true, "abcd"},
      {"<soft_link>no end", 64, false, ""},
      {"<other>x</other>", 64, false, ""},
      {"<soft_link x='1'>x</soft_link>", 64, false, ""},
  };
  // A size of 5 holds four characters and the terminator, so "abcdefgh" is cut to "abcd". The tag
  // with an attribute is not found, because line_text searches for the exact text of the start
  // tag, its '>' included.
  for (const auto& c : cases) {
    std::string buf(c.size, 'z');
    EXPECT_EQ(c.ok, line_text(c.line, "<soft_link>", &buf[0], c.size)) << c.line;
    // When line_text fails it has not written to the buffer, so there is no text to compare.
    if (c.ok) {
      EXPECT_EQ(c.text, std::string(buf.c_str())) << c.line;
    }
  }
  std::string s = "old";
  EXPECT_TRUE(line_string("<a> value </a>", "<a>", s));
  EXPECT_EQ("value", s);
  // A failed call leaves the earlier value in place, which lets callers set a default first.
  EXPECT_FALSE(line_string("<b> value </b>", "<a>", s));
  EXPECT_EQ("value", s);
  // line_string works through a buffer of 1024 bytes, so of 2000 characters 1023 are kept.
  std::string long_value(2000, 'v');
  EXPECT_TRUE(line_string(("<a>" + long_value + "</a>").c_str(), "<a>", s));
  EXPECT_EQ(long_value.substr(0, 1023), s);
}

TEST(XmlLineTest, LineFlag) {
  static const struct {
    const char* line;
    bool ok;
    bool value;
  } cases[] = {
      {"<suspend_network>1</suspend_network>", true, true},
      {"<suspend_network/>", true, true},
      {"<msg><suspend_network /></msg>", true, true},
      {"<suspend_network>0</suspend_network>", true, false},
      {"<suspend_network>0x10 trailing", true, true},
      {"<suspend_network>99999999999999999999999</suspend_network>", false, false},
      {"<resume_network/>", false, false},
      {"suspend_network", false, false},
  };
  // The number is read with base 0, so 0x10 is 16 and counts as true, whatever follows it. The
  // long row of nines overflows, which strtol reports through errno, and the call fails. A name
  // without its angle brackets is no flag either.
  for (const auto& c : cases) {
    // Both starting values are tried: success must set the flag whatever it was, and failure must
    // leave it alone.
    for (bool start : {false, true}) {
      bool value = start;
      EXPECT_EQ(c.ok, line_flag(c.line, "suspend_network", value)) << c.line;
      EXPECT_EQ(c.ok ? c.value : start, value) << c.line << " from " << start;
    }
  }
}

TEST(XmlLineTest, LineAttr) {
  static const struct {
    const char* attrs;
    const char* name;
    size_t size;
    std::string value;
  } cases[] = {
      {"name=\"abc\" id=\"42\"", "id", 16, "42"},
      {"name=\"abc\" id=\"42\"", "name", 16, "abc"},
      {"name=\"abcdefgh\"", "name", 4, "abc"},
      {"name=\"abc\"", "id", 16, ""},
      {"id=\"42", "id", 16, ""},
      {"id=42", "id", 16, ""},
  };
  for (const auto& c : cases) {
    std::string buf(c.size, 'z');
    // Unlike line_text, line_attr empties the buffer before it searches, so a name that is absent
    // or a value without both quotes gives an empty string, and every row can be compared.
    line_attr(c.attrs, c.name, &buf[0], c.size);
    EXPECT_EQ(c.value, std::string(buf.c_str())) << c.attrs << " " << c.name;
  }
}

TEST(XmlLineTest, DupElementAfterStartTag) {
  static const struct {
    std::string input;
    std::string copy;
    std::string next;  // the parser's next item afterwards
  } cases[] = {
      {"<r>\n<prefs>\n  <a>1</a>\n</prefs>\n<next/>\n", "<prefs>\n\n  <a>1</a>\n</prefs>\n",
       "T:next/"},
      {"<r><prefs><a>1</a>\n<b/></prefs>\n<next/>", "<prefs>\n<a>1</a>\n<b/>\n</prefs>\n",
       "T:next/"},
      // the copy takes whole lines, the rest of the end tag's line included
      {"<r><prefs></prefs><next/>\n<last/>", "<prefs>\n</prefs>\n", "T:last/"},
      // an end tag that a 256-byte line read would split in two
      {"<r><prefs>\n" + std::string(250, 'x') + "</prefs>\n<next/>",
       "<prefs>\n\n" + std::string(250, 'x') + "\n</prefs>\n", "T:next/"},
  };
  // The parser has consumed the start tag, so dup_element writes that line itself. In the first
  // row the newline left over after the tag is then copied as a line of its own, hence the blank
  // line. In the second, the text before the end tag is moved to a separate line.
  for (const auto& c : cases) {
    // Both overloads must give the same text. The char** one returns malloc'd memory, which the
    // caller has to free.
    for (bool heap : {true, false}) {
      SCOPED_TRACE(heap ? "heap string" : "std::string");
      XmlDoc doc(c.input);
      ASSERT_EQ("T:r", doc.next());
      ASSERT_EQ("T:prefs", doc.next());
      std::string got;
      if (heap) {
        char* copy = nullptr;
        ASSERT_EQ(0, dup_element(doc.file(), "prefs", &copy)) << c.input;
        ASSERT_NE(nullptr, copy);
        got = copy;
        free(copy);
      } else {
        ASSERT_EQ(0, dup_element(doc.file(), "prefs", got)) << c.input;
      }
      EXPECT_EQ(c.copy, got) << c.input;
      // The parser goes on after the element's last line.
      EXPECT_EQ(c.next, doc.next()) << c.input;
    }
  }
}

// Preferences of a megabyte in short lines, copied whole (the copy grows
// geometrically, so this stays linear; bench material, not asserted here).
TEST(XmlLineTest, DupElementOfManyLines) {
  std::string body;
  // One digit per line keeps each line at 9 bytes with its newline, so the body is 1,800,000 bytes
  // long.
  for (int i = 0; i < 200000; i++) body += "<a>" + std::to_string(i % 10) + "</a>\n";
  XmlDoc doc("<prefs>\n" + body + "</prefs>\n<next/>");
  ASSERT_EQ("T:prefs", doc.next());
  std::string copy;
  ASSERT_EQ(0, dup_element(doc.file(), "prefs", copy));
  EXPECT_EQ("<prefs>\n\n" + body + "</prefs>\n", copy);
  EXPECT_EQ("T:next/", doc.next());
}

TEST(XmlLineTest, DupElementWithoutEndTag) {
  // The closing tag is spelt differently, so the search for the end tag runs to the end of the
  // input.
  XmlDoc doc("<prefs>\n<a>1</a>\n</pref>\n");
  ASSERT_EQ("T:prefs", doc.next());
  char* copy = nullptr;
  EXPECT_EQ(E_XML_SYNTAX, dup_element(doc.file(), "prefs", &copy));
  // The output is assigned only on success: the pointer stays null here, and the string below
  // keeps its old text.
  EXPECT_EQ(nullptr, copy);
  // The failed call has read the first document to its end, so the other overload needs a new one.
  XmlDoc again("<prefs>\n<a>1</a>\n</pref>\n");
  ASSERT_EQ("T:prefs", again.next());
  std::string kept = "kept";
  EXPECT_EQ(E_XML_SYNTAX, dup_element(again.file(), "prefs", kept));
  EXPECT_EQ("kept", kept);
}

// A zero byte ends the input here as it does for the parser: no end tag
// after it counts, and the parser still finds the input ended.
TEST(XmlLineTest, DupElementStopsAtAZeroByte) {
  // The lengths are given because a std::string made from the literal alone would stop at the zero
  // byte. In the last row the end tag comes before that byte, so the copy succeeds.
  static const struct {
    std::string input;
    int rc;
    std::string copy;
  } cases[] = {
      {std::string("<prefs>\n\0</prefs>\n<next/>", 25), E_XML_SYNTAX, ""},
      {std::string("<prefs>\n<a>1</a>\0\n</prefs>\n", 27), E_XML_SYNTAX, ""},
      {std::string("<prefs>\n<a>\0</a>\n</prefs>\n", 26), E_XML_SYNTAX, ""},
      {std::string("<prefs>\n<a>1</a></prefs>\0<next/>", 32), 0, "<prefs>\n\n<a>1</a>\n</prefs>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copy);
    XmlDoc doc(c.input);
    ASSERT_EQ("T:prefs", doc.next());
    std::string copy;
    EXPECT_EQ(c.rc, dup_element(doc.file(), "prefs", copy));
    EXPECT_EQ(c.copy, copy);
    // The zero byte was put back into the file, so the parser meets it itself and reports the end,
    // not the tags behind it.
    EXPECT_EQ("END", doc.next());
  }
}

// A null pointer counts as an empty string, and appending "" changes nothing. The string is passed
// by address because growing it may move it; the caller frees it.
TEST(XmlLineTest, AppendRealloc) {
  char* s = nullptr;
  EXPECT_EQ(0, append_realloc(&s, "ab"));
  EXPECT_EQ(0, append_realloc(&s, ""));
  EXPECT_EQ(0, append_realloc(&s, "cd"));
  ASSERT_NE(nullptr, s);
  EXPECT_STREQ("abcd", s);
  free(s);
}

}  // namespace
