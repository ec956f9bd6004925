// Drives the tokenizer, every element reader and the line helpers over
// arbitrary bytes. The first byte chooses the reader (low 4 bits), whether
// the document starts with match_start (bit 7) and elem_text's buffer size.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "formats/xml_parser.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

bool terminated(const char* buf, size_t size) { return memchr(buf, 0, size) != nullptr; }

// Offers the current tag to one reader; false if it did not take it.
bool offer(XML_PARSER& p, FILE* f, int reader, size_t text_size) {
  // The readers compare against their name; the tag's own text makes them
  // engage. item is not changed by any reader, so it can serve as the name.
  const std::string name(p.item);
  switch (reader) {
    case 0: {
      int v = 0;
      return p.elem_int(name.c_str(), v);
    }
    case 1: {
      uint64_t v = 0;
      return p.elem_uint64(name.c_str(), v);
    }
    case 2: {
      double v = 0;
      return p.elem_double(name.c_str(), v);
    }
    case 3: {
      bool v = false;
      return p.elem_bool(name.c_str(), v);
    }
    case 4: {
      std::vector<char> buf(text_size, 'z');
      bool ok = p.elem_text(name.c_str(), buf.data(), buf.size());
      require(terminated(buf.data(), buf.size()) || buf[0] == 'z');
      return ok;
    }
    case 5: {
      std::string v;
      bool ok = p.elem_string(name.c_str(), v);
      require(v.size() < 262144);
      return ok;
    }
    case 6: {
      char* copy = nullptr;
      int rc = dup_element(f, name.c_str(), &copy);
      require((rc == 0) == (copy != nullptr));
      free(copy);
      return true;
    }
    case 7: {
      bool flag = false;
      char buf[64];
      line_text(name.c_str(), "<a>", buf, sizeof(buf));
      line_flag(name.c_str(), "a", flag);
      line_attr(name.c_str(), "a", buf, sizeof(buf));
      require(terminated(buf, sizeof(buf)));
      return false;
    }
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t control = data[0];
  std::vector<char> text(data + 1, data + size);

  // The line helpers and the decoder on the whole input as one string.
  std::string line(text.begin(), text.end());
  std::vector<char> decoded(line.c_str(), line.c_str() + strlen(line.c_str()) + 1);
  const size_t before = strlen(decoded.data());
  decode_entities(decoded.data());
  require(strlen(decoded.data()) <= before);
  char buf[32];
  bool flag = false;
  std::string s;
  line_text(line.c_str(), "<x>", buf, sizeof(buf));
  line_string(line.c_str(), "<x>", s);
  line_flag(line.c_str(), "x", flag);
  line_attr(line.c_str(), "x", buf, sizeof(buf));
  require(terminated(buf, sizeof(buf)) && s.size() < 1024);

  FILE* f = fmemopen(text.data(), text.size(), "r");
  if (!f) return 0;
  IO_STREAM stream;
  stream.attach(f);
  XML_PARSER p;
  p.attach(&stream);
  const int choice = control & 0x0f;
  const size_t text_size = ((control >> 4) & 0x07) * 3 + 1;
  if (control & 0x80) p.match_start("root");
  char attrs[256];
  for (unsigned n = 0; p.next_tag(attrs, sizeof(attrs)); ++n) {
    require(strlen(p.item) <= XML_PARSER::ITEM_CUT && terminated(attrs, sizeof(attrs)));
    if (!p.item_is_tag) continue;
    // Choices past the last reader rotate through all of them.
    int reader = choice < 8 ? choice : static_cast<int>(n % 8);
    if (!offer(p, f, reader, text_size)) p.skip_element(p.item, false, "fuzz");
  }
  fclose(f);
  return 0;
}
