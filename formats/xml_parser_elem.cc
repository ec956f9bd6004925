// The typed element readers that record parsers try on the current tag.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "formats/xml_parser.h"

namespace {

// Values and end tags of numeric and boolean elements.
constexpr size_t VALUE_SIZE = 256;
constexpr size_t STRING_VALUE_SIZE = 262144;

// The prefix match proves that tag has at least n characters, so reading tag[n] stays inside the
// text. For name "v", "v/" matches, while "vv/" fails at tag[1].
bool is_self_closing(const char* tag, const char* name) {
  size_t n = strlen(name);
  return strncmp(tag, name, n) == 0 && tag[n] == '/' && tag[n + 1] == 0;
}

bool to_int(const char* text, int& value) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 0);
  // strtol stops at the first character it cannot use, so *end is nonzero for "12abc", and for
  // "08", where octal ends before the 8. Empty text, as from an empty CDATA section, passes as 0.
  if (errno || *end || v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

bool to_uint64(const char* text, uint64_t& value) {
  // strtoull takes "-1" as the largest value; a count or size is never
  // negative, so such a text is refused rather than wrapped.
  if (strchr(text, '-')) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 0);
  // Out of range, strtoull returns the largest value and sets errno; without this test
  // 18446744073709551616 would be stored as 18446744073709551615.
  if (errno || *end) return false;
  value = static_cast<uint64_t>(v);
  return true;
}

bool to_double(const char* text, double& value) {
  char* end = nullptr;
  errno = 0;
  double v = strtod(text, &end);
  if (errno || *end) return false;
  value = v;
  return true;
}

}  // namespace

// Consumes the next item even when it is not the wanted tag. It goes through read_item, so item
// still holds the start tag that skip_element needs after a refusal.
bool XML_PARSER::end_tag_follows(const char* name) {
  char buf[VALUE_SIZE];
  return read_item(buf, sizeof(buf), nullptr, 0) == ITEM_TAG && is_end_tag_of(buf, name);
}

template <typename T>
bool XML_PARSER::elem_number(const char* name, T& value, bool (*convert)(const char*, T&)) {
  // item_is_tag is not consulted, so the caller must have checked that item is a tag.
  if (!name || strcmp(item, name) != 0) return false;
  char buf[VALUE_SIZE];
  int kind = read_item(buf, sizeof(buf), nullptr, 0);
  if (kind == ITEM_END || kind == ITEM_OVERFLOW) return false;
  if (kind == ITEM_TAG) {
    if (!is_end_tag_of(buf, name)) return false;
    value = 0;
    return true;
  }
  T v;
  // Conversion comes first so that a refused text leaves the end tag unread: after "<v>12abc</v>"
  // the next item is "/v", where skip_element stops.
  if (!convert(buf, v) || !end_tag_follows(name)) return false;
  value = v;
  return true;
}

bool XML_PARSER::elem_int(const char* name, int& value) {
  return elem_number<int>(name, value, to_int);
}

bool XML_PARSER::elem_uint64(const char* name, uint64_t& value) {
  return elem_number<uint64_t>(name, value, to_uint64);
}

bool XML_PARSER::elem_double(const char* name, double& value) {
  return elem_number<double>(name, value, to_double);
}

bool XML_PARSER::elem_bool(const char* name, bool& value) {
  if (!name) return false;
  if (is_self_closing(item, name)) {
    value = true;
    return true;
  }
  if (strcmp(item, name) != 0) return false;
  char buf[VALUE_SIZE];
  int kind = read_item(buf, sizeof(buf), nullptr, 0);
  if (kind != ITEM_TEXT && kind != ITEM_CDATA) return false;
  char* end = nullptr;
  long v = strtol(buf, &end, 0);
  // errno is not needed here: a number out of range is clamped to a nonzero limit and still means
  // true.
  if (*end || !end_tag_follows(name)) return false;
  value = v != 0;
  return true;
}

bool XML_PARSER::read_text_value(const char* name, char* buf, size_t size) {
  int kind = read_item(buf, size, nullptr, 0);
  if (kind == ITEM_END || kind == ITEM_OVERFLOW) return false;
  if (kind == ITEM_TAG) {
    if (!is_end_tag_of(buf, name)) return false;
    buf[0] = 0;
    return true;
  }
  // White space was stripped by read_item before decoding, so a space written as &#32; at either
  // end survives.
  if (!end_tag_follows(name)) return false;
  // CDATA is taken literally; only character data holds references.
  if (kind == ITEM_TEXT) decode_entities(buf);
  return true;
}

bool XML_PARSER::elem_text(const char* name, char* buf, size_t size) {
  if (!name || !buf) return false;
  if (is_self_closing(item, name)) {
    if (size) buf[0] = 0;
    return true;
  }
  if (strcmp(item, name) != 0 || size == 0) return false;
  return read_text_value(name, buf, size);
}

bool XML_PARSER::elem_string(const char* name, std::string& value) {
  if (!name) return false;
  if (is_self_closing(item, name)) {
    value.clear();
    return true;
  }
  if (strcmp(item, name) != 0) return false;
  // Allocated before anything is read, so on failure the whole element is still ahead for
  // skip_element.
  char* buf = static_cast<char*>(malloc(STRING_VALUE_SIZE));
  if (!buf) return false;
  bool ok = read_text_value(name, buf, STRING_VALUE_SIZE);
  if (ok) value = buf;
  free(buf);
  return ok;
}
