// Helpers on single lines of text (client messages, soft-link files, lines
// of the init data file), character references, and the copier that lifts a
// whole element out of an open file as text.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "formats/xml_parser.h"
#include "lib/error_codes.h"
#include "lib/str_util.h"

namespace {

struct NamedEntity {
  const char* text;
  size_t length;
  char value;
};

constexpr NamedEntity NAMED_ENTITIES[] = {
    {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''}, {"&amp;", 5, '&'},
};

// Appends n bytes of text to the malloc'd string *s of length len, growing
// it to the exact new size.
int append_bytes(char** s, size_t& len, const char* text, size_t n) {
  char* p = static_cast<char*>(realloc(*s, len + n + 1));
  if (!p) return E_MALLOC;
  memcpy(p + len, text, n);
  len += n;
  p[len] = 0;
  *s = p;
  return 0;
}

// The next line of f, its line end included, however long; false at the
// end of the input. A zero byte ends the input, as it does for the parser:
// it is put back for the parser to find.
bool read_line(FILE* f, std::string& line) {
  line.clear();
  for (int c; (c = getc(f)) != EOF;) {
    if (c == 0) {
      ungetc(c, f);
      break;
    }
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  return !line.empty();
}

bool is_blank(const std::string& s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!is_ascii_space(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

void decode_entities(char* s) {
  if (!s) return;
  const char* in = s;
  char* out = s;
  // The first ';' at or after the last place looked from; the input ahead of
  // `in` is never written, so it stays valid until `in` passes it.
  const char* semicolon = nullptr;
  bool semicolon_known = false;
  while (*in) {
    if (*in != '&') {
      *out++ = *in++;
      continue;
    }
    bool named = false;
    for (const NamedEntity& e : NAMED_ENTITIES) {
      if (strncmp(in, e.text, e.length) == 0) {
        *out++ = e.value;
        in += e.length;
        named = true;
        break;
      }
    }
    if (named) continue;
    if (in[1] == '#') {
      char* end = nullptr;
      long v = strtol(in + 2, &end, 10);
      if (end != in + 2) {
        *out++ = static_cast<char>(static_cast<unsigned long>(v) & 0xff);
        if (!semicolon_known || (semicolon && semicolon < end)) {
          semicolon = strchr(end, ';');
          semicolon_known = true;
        }
        in = semicolon ? semicolon + 1 : end;
        continue;
      }
    }
    *out++ = *in++;
  }
  *out = 0;
}

bool line_text(const char* line, const char* start_tag, char* buf, size_t size) {
  if (!line || !start_tag || !buf || size == 0) return false;
  const char* tag = strstr(line, start_tag);
  if (!tag) return false;
  const char* begin = strchr(tag, '>');
  if (!begin) return false;
  ++begin;
  const char* end = strchr(begin, '<');
  if (!end) return false;
  size_t n = static_cast<size_t>(end - begin);
  if (n > size - 1) n = size - 1;
  memcpy(buf, begin, n);
  buf[n] = 0;
  strip_spaces(buf);
  decode_entities(buf);
  return true;
}

bool line_string(const char* line, const char* start_tag, std::string& out) {
  char buf[1024];
  if (!line_text(line, start_tag, buf, sizeof(buf))) return false;
  out = buf;
  return true;
}

bool line_flag(const char* line, const char* name, bool& out) {
  if (!line || !name || !strstr(line, name)) return false;
  std::string bare(name);
  if (strstr(line, ("<" + bare + "/>").c_str()) || strstr(line, ("<" + bare + " />").c_str())) {
    out = true;
    return true;
  }
  std::string start = "<" + bare + ">";
  const char* p = strstr(line, start.c_str());
  if (!p) return false;
  errno = 0;
  long v = strtol(p + start.size(), nullptr, 0);
  if (errno) return false;
  out = v != 0;
  return true;
}

void line_attr(const char* attrs, const char* name, char* buf, size_t size) {
  if (!buf || size == 0) return;
  buf[0] = 0;
  if (!attrs || !name) return;
  const char* p = strstr(attrs, name);
  if (!p) return;
  const char* open = strchr(p + strlen(name), '"');
  if (!open) return;
  const char* close = strchr(open + 1, '"');
  if (!close) return;
  size_t n = static_cast<size_t>(close - open - 1);
  if (n > size - 1) n = size - 1;
  memcpy(buf, open + 1, n);
  buf[n] = 0;
}

int append_realloc(char** s, const char* text) {
  if (!s) return E_NULL_POINTER;
  if (!text) return 0;
  size_t len = *s ? strlen(*s) : 0;
  return append_bytes(s, len, text, strlen(text));
}

int dup_element(FILE* f, const char* name, std::string& out) {
  if (!f || !name) return E_NULL_POINTER;
  const std::string end_tag = "</" + std::string(name) + ">";
  // Appending to a string grows its storage geometrically: preferences of
  // a megabyte in short lines would take quadratic time if every line
  // reallocated to the exact size.
  std::string copy = "<" + std::string(name) + ">\n";
  std::string line;
  for (;;) {
    // A whole line, however long: an end tag must be seen wherever it lies.
    if (!read_line(f, line)) return E_XML_SYNTAX;
    size_t at = line.find(end_tag);
    if (at == std::string::npos) {
      copy += line;
      continue;
    }
    // Text before the end tag on its line ("...<x>1</x></name>") is part of
    // the element; it is kept on a line of its own so that the copy still
    // ends with the end tag's line.
    if (!is_blank(line, at)) {
      copy.append(line, 0, at);
      copy += '\n';
    }
    copy += end_tag;
    copy += '\n';
    out.swap(copy);
    return 0;
  }
}

int dup_element(FILE* f, const char* name, char** out) {
  if (!out) return E_NULL_POINTER;
  std::string copy;
  int rc = dup_element(f, name, copy);
  if (rc) return rc;
  char* s = static_cast<char*>(malloc(copy.size() + 1));
  if (!s) return E_MALLOC;
  memcpy(s, copy.c_str(), copy.size() + 1);
  *out = s;
  return 0;
}
