#include "formats/xml_parser.h"

#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "lib/log_text.h"
#include "lib/str_util.h"

namespace {

// Drops a comment's body up to and including the first "-->" after the
// opening "!--". Returns false at end of input.
bool drop_comment(IO_STREAM& in) {
  int prev = 0, before = 0;
  for (;;) {
    int c = in.get_byte();
    if (c == EOF) return false;
    if (c == '>' && prev == '-' && before == '-') return true;
    before = prev;
    prev = c;
  }
}

// Stores a CDATA section's content from the start of buf, at most size-1
// bytes, and stops after its "]]>". Content that does not fit is dropped but
// still scanned, so that the section is passed over whole and the caller
// learns that it was cut.
int take_cdata(IO_STREAM& in, char* buf, size_t size) {
  size_t n = 0;
  bool cut = false;
  int prev = 0, before = 0;
  buf[0] = 0;
  for (;;) {
    int c = in.get_byte();
    if (c == EOF) {
      buf[n] = 0;
      return XML_PARSER::ITEM_END;
    }
    if (n + 1 < size) {
      buf[n++] = static_cast<char>(c);
    } else {
      cut = true;
    }
    if (c == '>' && prev == ']' && before == ']') {
      if (cut) {
        buf[n] = 0;
        return XML_PARSER::ITEM_OVERFLOW;
      }
      buf[n - 3] = 0;  // nothing was dropped, so all of "]]>" is stored
      return XML_PARSER::ITEM_CDATA;
    }
    before = prev;
    prev = c;
  }
}

// Reads a tag body after its '<' into buf (tag text) and attr (attribute
// text, if given). Returns an item kind; buf and attr are terminated in
// every case.
int read_tag(IO_STREAM& in, char* buf, size_t size, char* attr, size_t attr_size) {
  size_t n = 0, a = 0;
  bool in_attr = false;
  if (attr && attr_size) attr[0] = 0;
  int kind = 0;
  for (int count = 0; !kind; ++count) {
    int c = in.get_byte();
    if (c == EOF) {
      kind = XML_PARSER::ITEM_END;
      break;
    }
    if (c == '>') {
      kind = XML_PARSER::ITEM_TAG;
      break;
    }
    if (is_ascii_space(c) && !in_attr) {
      in_attr = true;
    } else if (c == '/' || !in_attr) {
      if (n + 1 >= size) {
        kind = XML_PARSER::ITEM_OVERFLOW;
        break;
      }
      buf[n++] = static_cast<char>(c);
    } else if (attr && a + 1 < attr_size) {
      attr[a++] = static_cast<char>(c);
    }
    if (count == 2 && n == 3 && memcmp(buf, "!--", 3) == 0) {
      buf[0] = 0;
      return drop_comment(in) ? XML_PARSER::ITEM_COMMENT : XML_PARSER::ITEM_END;
    }
    if (count == 7 && n == 8 && memcmp(buf, "![CDATA[", 8) == 0) {
      return take_cdata(in, buf, size - n);
    }
  }
  buf[n] = 0;
  if (attr && attr_size) attr[a] = 0;
  return kind;
}

}  // namespace

bool is_end_tag_of(const char* tag, const char* name) {
  return tag && name && tag[0] == '/' && strcmp(tag + 1, name) == 0;
}

void XML_PARSER::attach(IO_STREAM* s) {
  item[0] = 0;
  item_is_tag = false;
  item_line = 0;
  unexpected_items = 0;
  stream = s;
}

int XML_PARSER::read_item(char* buf, size_t size, char* attr, size_t attr_size) {
  if (attr && attr_size) attr[0] = 0;
  if (!buf || size == 0) return ITEM_OVERFLOW;
  buf[0] = 0;
  if (!stream) return ITEM_END;
  for (;;) {
    int c;
    do {
      c = stream->get_byte();
    } while (c != EOF && is_ascii_space(c));
    if (c == EOF) return ITEM_END;
    const long line = stream->line;
    if (c != '<') {
      size_t n = 0;
      for (;;) {
        if (n + 1 >= size) {
          buf[n] = 0;
          return ITEM_OVERFLOW;
        }
        buf[n++] = static_cast<char>(c);
        c = stream->get_byte();
        if (c == EOF) {
          buf[n] = 0;
          return ITEM_END;
        }
        if (c == '<') break;
      }
      // The '<' belongs to the next item.
      stream->unget_byte(c);
      buf[n] = 0;
      strip_spaces(buf);
      read_line_ = line;
      return ITEM_TEXT;
    }
    int kind = read_tag(*stream, buf, size, attr, attr_size);
    if (kind == ITEM_COMMENT) continue;
    if (kind == ITEM_TAG || kind == ITEM_CDATA) strip_spaces(buf);
    read_line_ = line;
    return kind;
  }
}

bool XML_PARSER::next_tag(char* attr, size_t attr_size) {
  int kind = read_item(item, sizeof(item), attr, attr_size);
  if (kind == ITEM_END || kind == ITEM_OVERFLOW) return false;
  item_is_tag = kind == ITEM_TAG;
  if (strlen(item) > ITEM_CUT) item[ITEM_CUT] = 0;
  item_line = read_line_;
  if (watch) watch->item_read(item_line);
  return true;
}

bool XML_PARSER::match_start(const char* root) {
  char buf[256];
  for (int i = 0; i < 2; ++i) {
    int kind = read_item(buf, sizeof(buf), nullptr, 0);
    if (kind == ITEM_END || kind == ITEM_OVERFLOW) return false;
    item_is_tag = kind == ITEM_TAG;
    if (!item_is_tag) return false;
    if (!strstr(buf, "?xml")) break;
  }
  return root && strcmp(buf, root) == 0;
}

void XML_PARSER::skip_element(const char* tag, bool verbose, const char* where) {
  if (!tag) return;
  if (verbose && log_unexpected()) {
    // A log line: real local time, not the (possibly scaled) job clock.
    fprintf(stderr, "%s: Unrecognized XML tag '<%s>' in %s; skipping\n",
            timestamp_text(static_cast<double>(time(nullptr))), log_safe(tag).c_str(),
            where ? where : "");
  }
  if (strchr(tag, '/') || !stream) return;
  // The elements entered while skipping, innermost last. Kept on the heap
  // rather than by recursion, so that deep nesting in a hostile file cannot
  // exhaust the stack.
  std::vector<std::string> open;
  char buf[256];
  for (;;) {
    int c = stream->get_byte();
    if (c == EOF) return;
    if (c != '<') continue;
    int kind = read_tag(*stream, buf, sizeof(buf), nullptr, 0);
    if (kind == ITEM_END) return;
    // Comments and CDATA are passed over; an over-long tag is abandoned and
    // scanning goes on after what was read of it.
    if (kind != ITEM_TAG) continue;
    const char* current = open.empty() ? tag : open.back().c_str();
    if (is_end_tag_of(buf, current)) {
      if (open.empty()) return;
      open.pop_back();
    } else if (!strchr(buf, '/')) {
      open.emplace_back(buf);
    }
  }
}
