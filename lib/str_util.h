// Bounded copies into fixed buffers, trimming, time stamps.
#ifndef LIB_STR_UTIL_H_
#define LIB_STR_UTIL_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Copies at most size-1 characters and always terminates (size 0: nothing).
// Returns strlen(src); truncation happened when the result >= size.
size_t bounded_copy(char* dst, const char* src, size_t size);

// Appends to the terminated text in dst as much as fits in size-1 characters
// in total and terminates (size 0: nothing). Returns strlen(dst) + strlen(src)
// as they were before the call.
size_t bounded_append(char* dst, const char* src, size_t size);

// Only ASCII white space (space, \t, \n, \v, \f, \r): bytes of 128 and
// above belong to multi-byte characters and must not be cut, which
// isspace() could do in some locales. Takes a byte value or EOF (false).
inline bool is_ascii_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Removes leading and trailing ASCII white space in place; bytes >= 128 stop
// the trimming. The remaining text is moved to the start of the buffer.
void strip_spaces(char* buf);
void strip_spaces(std::string& s);

// Local time as "%d-%b-%Y %H:%M:%S", "---" for 0. One static buffer, which
// the next call overwrites: not safe from two threads at once.
const char* timestamp_text(double t);

// The decimal int ("-12", "34") at the start of `text`, as a log line
// writes it with "%d": sets `out` and the characters it took (`used`, when
// given); false when there is none or it does not fit in an int.
bool leading_int(std::string_view text, int& out, size_t* used = nullptr);

// strlen(separators) + 1 such ints at the start of `text`, each but the
// last followed by its separator: "7.1.4r1" with ".." gives 7, 1, 4 and
// "00:00:05.1234 x" with "::." gives 0, 0, 5, 1234; `used` is set on
// success, `out` may hold some of the numbers on failure. In place of
// sscanf, whose code would stay resident for these few reads a pass.
bool leading_ints(std::string_view text, const char* separators, int* out, size_t* used = nullptr);

// The words of `text`, split at runs of ASCII white space (as reading a
// string stream word by word gives them, without the stream: a C++ stream
// sets up the locales, whose code and tables then stay resident).
std::vector<std::string> split_words(std::string_view text);

#endif  // LIB_STR_UTIL_H_
