#include "lib/log_text.h"

#include <errno.h>
#include <string.h>

namespace {

std::string escape(std::string_view text, bool keep_newline) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool control = c < 0x20 || c == 0x7f;
    if (!control || c == '\t' || (keep_newline && c == '\n')) {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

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
  return sys_error_text(call, path, errno);
}
