/*
 * Works on byte strings: bounded copy and append, trimming, a time stamp, and parsing of leading
 * integers and words. The bounded functions return the length they would have needed, so a caller
 * sees truncation by comparing it with size. The parsers work on views and report how far they
 * read, which lets leading_ints chain calls of leading_int.
 */
#include "lib/str_util.h"

#include <string.h>
#include <time.h>

namespace {

char timestamp_buffer[100];

}  // namespace

size_t bounded_copy(char* dst, const char* src, size_t size) {
  size_t len = strlen(src);
  // Tested before size - 1 is formed, which for an unsigned 0 would wrap to a huge limit.
  if (size == 0) return len;
  size_t n = len < size - 1 ? len : size - 1;
  memmove(dst, src, n);
  dst[n] = '\0';
  return len;
}

size_t bounded_append(char* dst, const char* src, size_t size) {
  size_t src_len = strlen(src);
  if (size == 0) return src_len;
  // The existing text may fill the whole buffer without a terminator; never
  // read past size bytes of it.
  size_t dst_len = strnlen(dst, size);
  // No terminator within size bytes: nothing is written, and the result, at least size, reports
  // truncation.
  if (dst_len == size) return dst_len + src_len;
  size_t room = size - 1 - dst_len;
  size_t n = src_len < room ? src_len : room;
  memmove(dst + dst_len, src, n);
  dst[dst_len + n] = '\0';
  return dst_len + src_len;
}

void strip_spaces(char* buf) {
  size_t len = strlen(buf);
  size_t start = 0;
  while (start < len && is_ascii_space(static_cast<unsigned char>(buf[start]))) start++;
  // Stopping at start keeps text of nothing but spaces from being trimmed twice; it ends up empty.
  size_t end = len;
  while (end > start && is_ascii_space(static_cast<unsigned char>(buf[end - 1]))) end--;
  memmove(buf, buf + start, end - start);
  buf[end - start] = '\0';
}

void strip_spaces(std::string& s) {
  size_t start = 0;
  while (start < s.size() && is_ascii_space(static_cast<unsigned char>(s[start]))) start++;
  size_t end = s.size();
  while (end > start && is_ascii_space(static_cast<unsigned char>(s[end - 1]))) end--;
  s = s.substr(start, end - start);
}

const char* timestamp_text(double t) {
  if (t == 0) {
    bounded_copy(timestamp_buffer, "---", sizeof(timestamp_buffer));
    return timestamp_buffer;
  }
  time_t seconds = static_cast<time_t>(t);
  struct tm local;
  if (!localtime_r(&seconds, &local) ||
      strftime(timestamp_buffer, sizeof(timestamp_buffer), "%d-%b-%Y %H:%M:%S", &local) == 0) {
    timestamp_buffer[0] = '\0';
  }
  return timestamp_buffer;
}

bool leading_int(std::string_view text, int& out, size_t* used) {
  size_t n = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) n++;
  long long value = 0;
  const size_t first_digit = n;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    value = value * 10 + (text[n] - '0');
    // Checked at each digit, so value stays below 21474836490 and cannot overflow. 2147483648
    // passes here because it is valid after a minus sign; the later check refuses it without one.
    if (value > 2147483648LL) return false;
    n++;
  }
  if (n == first_digit) return false;
  if (negative) value = -value;
  if (value > 2147483647LL) return false;
  out = static_cast<int>(value);
  if (used) *used = n;
  return true;
}

bool leading_ints(std::string_view text, const char* separators, int* out, size_t* used) {
  const size_t count = strlen(separators) + 1;
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != separators[i - 1]) return false;
      ++at;
    }
    size_t n = 0;
    // For "7.1.4r1" with "..", at goes 1, 3, 5 after the three numbers, and the "r1" is left
    // unread.
    if (!leading_int(text.substr(at), out[i], &n)) return false;
    at += n;
  }
  if (used) *used = at;
  return true;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_ascii_space(static_cast<unsigned char>(text[at]))) ++at;
    const size_t start = at;
    while (at < text.size() && !is_ascii_space(static_cast<unsigned char>(text[at]))) ++at;
    // After trailing white space start equals at, and no empty word is added.
    if (at > start) words.emplace_back(text.substr(start, at - start));
  }
  return words;
}
