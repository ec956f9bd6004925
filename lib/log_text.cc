/*
 * Turns text into a form that stays on its log line by walking it once, byte by byte for ASCII and
 * sequence by sequence for UTF-8. The public functions share one escaping loop and one UTF-8
 * decoder, so validity means the same to both. The system error text passes its path through the
 * same escaping.
 */
#include "lib/log_text.h"

#include <errno.h>
#include <string.h>

namespace {

const char kHex[] = "0123456789abcdef";

// The high four bits give the first digit and the low four the second, so a line feed, 0x0a,
// becomes \x0a.
void append_byte_escape(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Writes exactly four digits, enough for the escaped ranges, which end at U+2069; a code point
// above U+FFFF would lose its upper bits.
void append_code_point_escape(std::string& out, unsigned code_point) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code_point >> shift) & 15];
}

// The length of the valid UTF-8 sequence of two or more bytes at text[at]
// and its code point, or 0 when the bytes there are not one (overlong
// forms, surrogates and code points past U+10FFFF included).
size_t utf8_sequence(std::string_view text, size_t at, unsigned& code_point) {
  // The caller must pass `at` below text.size().
  unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length;
  unsigned min;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, min = 0x80, code_point = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, min = 0x800, code_point = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, min = 0x10000, code_point = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[at + i]);
    if ((c & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
    code_point = code_point << 6 | (c & 0x3f);
  }
  // Catches what the lead byte alone cannot: e0 80 af decodes to 0x2f, below 0x800, and f4 90 80
  // 80 to 0x110000.
  if (code_point < min || code_point > 0x10ffff) return 0;
  if (code_point >= 0xd800 && code_point <= 0xdfff) return 0;
  return length;
}

// C1 controls act on terminals as C0 ones do; the direction overrides and
// isolates reorder what a reader sees on the line.
bool code_point_escaped(unsigned cp) {
  return (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

std::string escape(std::string_view text, bool keep_newline) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      bool control = c < 0x20 || c == 0x7f;
      // A backslash is kept as it is, so escaping text twice changes nothing more.
      if (!control || c == '\t' || (keep_newline && c == '\n')) {
        out += text[at];
      } else {
        append_byte_escape(out, c);
      }
      ++at;
      continue;
    }
    unsigned code_point = 0;
    size_t length = utf8_sequence(text, at, code_point);
    if (length == 0) {
      append_byte_escape(out, c);
      // Steps over one byte only, so that a line end after a cut-off sequence, as in e2 80 0a, is
      // still seen and escaped.
      ++at;
    } else if (code_point_escaped(code_point)) {
      append_code_point_escape(out, code_point);
      at += length;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    unsigned code_point = 0;
    // An ASCII byte counts as valid even when it is a control character that log_safe would
    // escape.
    const size_t length =
        static_cast<unsigned char>(text[at]) < 0x80 ? 1 : utf8_sequence(text, at, code_point);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string log_safe(std::string_view text) { return escape(text, false); }

std::string log_safe_block(std::string_view text) { return escape(text, true); }

std::string sys_error_text(const char* call, std::string_view path, int error_number) {
  std::string out = call ? call : "?";
  if (!path.empty()) out += "('" + log_safe(path) + "')";
  out += ": ";
  out += strerror(error_number);
  return out;
}

std::string sys_error_text(const char* call, std::string_view path) {
  // errno is read here as an argument, before the string work in the other overload could change
  // it.
  return sys_error_text(call, path, errno);
}
