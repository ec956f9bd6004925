/*
 * Writes one JSON string literal byte by byte: ASCII is escaped or copied, and a byte from 0x80 up
 * goes through utf8_length, whose result decides between copying a whole sequence and replacing a
 * single byte.
 */
#include "explain/json_text.h"

#include <stdio.h>

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_length(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned min;
  unsigned cp;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, so the range begins at 0xC2.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    min = 0x80;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    min = 0x800;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    min = 0x10000;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms fall below min: E0 80 80 decodes to 0, under 0x800. Surrogates are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      i++;
    } else if (c < 0x20 || c == 0x7F) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      i++;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      i++;
    } else if (const size_t n = utf8_length(text, i)) {
      out.append(text.data() + i, n);
      i += n;
    } else {
      out += "\\ufffd";
      // Only one byte is skipped, so a valid sequence right after a bad byte is still found.
      i++;
    }
  }
  out += '"';
}
