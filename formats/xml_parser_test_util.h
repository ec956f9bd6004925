// Test support: the one XML parsing fixture of the format and job tests, a
// parser over an anonymous temporary file holding a text.
#ifndef FORMATS_XML_PARSER_TEST_UTIL_H_
#define FORMATS_XML_PARSER_TEST_UTIL_H_

#include <cstdio>
#include <string>

#include "formats/xml_parser.h"

// Owns an unnamed temporary file (removed when closed) filled with `text`
// and positioned at its start, with a stream and a parser attached.
class XmlDoc {
 public:
  explicit XmlDoc(const std::string& text) : file_(tmpfile()) {
    if (file_) {
      fwrite(text.data(), 1, text.size(), file_);
      rewind(file_);
    }
    stream.attach(file_);
    parser.attach(&stream);
  }
  ~XmlDoc() {
    if (file_) fclose(file_);
  }
  XmlDoc(const XmlDoc&) = delete;
  XmlDoc& operator=(const XmlDoc&) = delete;

  FILE* file() const { return file_; }

  // Every byte not yet read.
  std::string rest() {
    std::string s;
    int c;
    while ((c = getc(file_)) != EOF) s += static_cast<char>(c);
    return s;
  }

  // The next item as "T:text" for a tag, "X:text" otherwise, "END" on false.
  std::string next() {
    if (!parser.next_tag()) return "END";
    return (parser.item_is_tag ? "T:" : "X:") + std::string(parser.item);
  }

  // Reads the first item (the start tag of the record under test) and
  // returns read(parser), or -1 when there is none.
  template <class READ>
  int parse_record(READ read) {
    return file_ && parser.next_tag() ? read(parser) : -1;
  }

  IO_STREAM stream;
  XML_PARSER parser;

 private:
  FILE* file_;
};

// The record read by `read` (a callable taking XML_PARSER&) from text, as
// XmlDoc::parse_record.
template <class READ>
int parse_record(const std::string& text, READ read) {
  XmlDoc doc(text);
  return doc.parse_record(read);
}

#endif  // FORMATS_XML_PARSER_TEST_UTIL_H_
