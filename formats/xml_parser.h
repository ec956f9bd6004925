// The streaming XML reader behind every file the program reads, and the
// helpers that work on single lines of text.
//
// XML_PARSER is not a general XML parser: it hands out one item (a tag or a
// piece of text) at a time, keeps no tree and ignores attributes unless asked.
// It reads one byte at a time and never reads past the '>' of the tag it
// returns (it pushes back at most one '<'), so after a start tag a caller may
// read the same open file line by line (dup_element) and then go on
// tokenizing.
//
// Tag text: the characters between '<' and '>' up to the first white space,
// plus every '/' anywhere in the tag. "<a>" gives "a", "</a>" gives "/a",
// "<a/>" and "<a />" give "a/", "<a x='1'>" gives "a".
//
// Nothing here is thread-safe; a parser and its stream belong to one thread.
// Every buffer handed out or filled is always terminated, whatever the input.
#ifndef FORMATS_XML_PARSER_H_
#define FORMATS_XML_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// The byte source of a parser and the sink of the XML writers: an open
// buffered file that the caller opens and closes ("file" is not owned).
struct IO_STREAM {
  FILE* file = nullptr;
  // Set once the input has ended; from then on get_byte gives only EOF, so
  // the bytes after a 0 byte are never read as if the input went on.
  bool ended = false;
  // The line (from 1) of the next byte get_byte gives: line feeds read
  // through get_byte and read_line are counted, and a pushed-back one is
  // uncounted. Lets a reader say where in the file an item stands.
  long line = 1;

  // Binds to an open file; the file must outlive every use of the stream.
  void attach(FILE* f) {
    file = f;
    ended = false;
    line = 1;
  }

  // The next byte as 0-255, or EOF at end of file, on a read error, when no
  // file is attached, or for a 0 byte (which counts as end of input). Once
  // it has given EOF it gives nothing else.
  int get_byte();

  // Pushes one byte back (as ungetc); at most one at a time is guaranteed.
  void unget_byte(int c);

  // Reads at most size-1 bytes, up to and including a line feed (as fgets),
  // always terminating buf when size > 0. Returns false at end of file with
  // nothing read, on a read error, or when size is 0 or no file is attached.
  bool read_line(char* buf, size_t size);

  // printf to the file. Returns the count written, or a negative value on
  // failure or when no file is attached.
  int print(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Told of every item next_tag reads, for a tool that shows where in the
// file each of a reader's log lines comes from (guestkeeper --check-job).
// Abstract so that such a tool can watch a parse that a record's own parse
// function runs.
class XML_ITEM_WATCH {
 public:
  virtual ~XML_ITEM_WATCH() = default;
  // next_tag has just read an item whose first character is on file line
  // `line`.
  virtual void item_read(long line) = 0;
};

struct XML_PARSER {
  static constexpr size_t ITEM_SIZE = 4096;
  // Longer items that next_tag returns are cut to this many characters.
  static constexpr size_t ITEM_CUT = 246;

  // What the tokenizer found in one read; only the distinctions matter.
  enum ItemKind {
    ITEM_COMMENT = 1,
    ITEM_END = 2,
    ITEM_CDATA = 3,
    ITEM_TAG = 4,
    ITEM_TEXT = 5,
    ITEM_OVERFLOW = 6,
  };

  // The last item read by next_tag: tag text or character data.
  char item[ITEM_SIZE];
  bool item_is_tag = false;
  IO_STREAM* stream = nullptr;  // not owned
  // The file line of the first character of item; 0 before next_tag read
  // one. The values that element readers read are not items: what a
  // reader logs after a refused value is about item, the element's tag.
  long item_line = 0;
  // Told of each item next_tag reads (not owned; null: nobody). Kept by
  // attach.
  XML_ITEM_WATCH* watch = nullptr;

  XML_PARSER() { item[0] = 0; }
  XML_PARSER(const XML_PARSER&) = delete;
  XML_PARSER& operator=(const XML_PARSER&) = delete;

  // Empties item, clears item_is_tag, item_line and the count of unexpected
  // items and remembers the stream, which must outlive the parser's use.
  void attach(IO_STREAM* s);

  // Reads the next item into item and sets item_is_tag. Comments are
  // invisible. With attr (size attr_size > 0) a tag's attribute text is
  // stored there (at most attr_size-1 characters, the rest dropped; empty for
  // a tag without attributes or for text). Returns false at end of input or
  // when the item does not fit (4095 characters), item_is_tag then unchanged
  // and item holding a terminated text of no meaning.
  bool next_tag(char* attr = nullptr, size_t attr_size = 0);

  // Reads the first tag of the document, passing over one XML declaration.
  // True if its tag text equals root. Does not change item; item_is_tag
  // tells whether the last item read was a tag.
  bool match_start(const char* root);

  // Element readers, tried one after another on the current tag (item).
  // Each returns true if item was the start of element `name` and its value
  // was read and stored; false otherwise, with the output unchanged (except
  // elem_text's buffer, see there). False after the value has been read
  // means the element was partly consumed; the caller's skip_element then
  // passes over the rest.
  //
  // Numeric readers: an empty element ("<n></n>") stores 0; a self-closing
  // one is not taken. Text is converted with base 0 (012 is octal, 0x1F
  // hexadecimal) and must convert whole and fit the type.
  bool elem_int(const char* name, int& value);
  // Also refuses a negative text, which strtoull would wrap around.
  bool elem_uint64(const char* name, uint64_t& value);
  // strtod; a range error (overflow, or underflow below the normal range)
  // is refused.
  bool elem_double(const char* name, double& value);
  // "<name/>" stores true; otherwise a number, nonzero meaning true. An
  // empty element returns false after consuming its end tag.
  bool elem_bool(const char* name, bool& value);
  // Reads at most size-1 characters into buf; character data (not CDATA)
  // has its entities decoded. Self-closing or empty element: empty string.
  // On false after the start tag matched, buf holds a terminated text of
  // unspecified content (buf is untouched when the start tag did not match).
  bool elem_text(const char* name, char* buf, size_t size);
  // As elem_text, up to 262143 characters, through a temporary heap buffer
  // freed before returning. False (value unchanged) also if that buffer
  // cannot be allocated.
  bool elem_string(const char* name, std::string& value);

  // Log lines about unexpected items of the file under this parser: the
  // first UNEXPECTED_LOG_LIMIT are written, later ones only counted, so that
  // a file of millions of stray tags cannot flood the log. The file's reader
  // says once at the end how many went unlogged.
  static constexpr long UNEXPECTED_LOG_LIMIT = 100;
  // Counts one unexpected item; true while its line is to be written.
  bool log_unexpected() { return ++unexpected_items <= UNEXPECTED_LOG_LIMIT; }
  // The items counted beyond the limit.
  long unexpected_not_logged() const {
    return unexpected_items > UNEXPECTED_LOG_LIMIT ? unexpected_items - UNEXPECTED_LOG_LIMIT : 0;
  }
  long unexpected_items = 0;  // since attach

  // Skips the element whose tag text was just read (tag may be item). With
  // verbose, writes "<time>: Unrecognized XML tag '<tag>' in <where>;
  // skipping" to standard error first (the tag made log-safe; one of the
  // unexpected items counted above). Returns at once for tag text holding
  // a '/' (end tag or self-closing element); otherwise reads up to the
  // matching end tag, nested elements of any name included, or to end of
  // input.
  void skip_element(const char* tag, bool verbose, const char* where);

 private:
  long read_line_ = 0;  // file line of what read_item read last
  int read_item(char* buf, size_t size, char* attr, size_t attr_size);
  // True if the next item is the end tag of `name`.
  bool end_tag_follows(const char* name);
  // The value and end tag of a text element whose start tag matched.
  bool read_text_value(const char* name, char* buf, size_t size);
  template <typename T>
  bool elem_number(const char* name, T& value, bool (*convert)(const char*, T&));
};

// True if the tag text `tag` is the end tag of element `name` ("/name").
bool is_end_tag_of(const char* tag, const char* name);

// Decodes &lt; &gt; &amp; &quot; &apos; and decimal &#NN; (one byte, the low
// 8 bits) in place, left to right, each replacement read once. Any other '&'
// is kept. A null pointer is ignored.
void decode_entities(char* s);

// start_tag is written with its brackets ("<soft_link>"). Copies the text
// between the end of that tag and the next '<' (at most size-1 characters),
// strips white space and decodes entities. False (buf untouched) if the tag,
// its '>' or a following '<' is missing, or size is 0.
bool line_text(const char* line, const char* start_tag, char* buf, size_t size);
// As line_text, at most 1023 characters; out is unchanged on false.
bool line_string(const char* line, const char* start_tag, std::string& out);

// name is bare. "<name/>" or "<name />" stores true; "<name>N" stores
// N != 0 (N read with base 0, trailing text allowed). Returns false, out
// unchanged, if none of these occurs or N overflows.
bool line_flag(const char* line, const char* name, bool& out);

// Empties buf, then copies the quoted value that follows `name` in attrs
// (the first two double quotation marks after it), at most size-1
// characters. buf stays empty if name or the quotes are missing.
void line_attr(const char* attrs, const char* name, char* buf, size_t size);

// Called just after the parser over f returned the start tag of element
// `name`: copies the element out of f line by line into `out`:
// "<name>\n", the rest of the start tag's line, every following line up to
// the one holding "</name>", and "</name>\n". Text before the end tag on
// its line is kept, as a line of its own; the rest of that line after the
// end tag is consumed and dropped. Lines of any length are handled whole,
// and the copy grows geometrically, so a large element costs linear time.
// Returns 0, E_XML_SYNTAX at the end of the input (end of file or a zero
// byte, which is left in f) before the end tag, or
// E_NULL_POINTER for a missing argument; on failure `out` is untouched.
int dup_element(FILE* f, const char* name, std::string& out);
// The same into a new heap string that *out receives and the caller frees
// (free); also E_MALLOC. On failure *out is untouched and nothing is left
// allocated.
int dup_element(FILE* f, const char* name, char** out);

// Grows the malloc'd string *s (null means empty) to hold text appended, to
// the exact length. Returns 0 or E_MALLOC (then *s is unchanged and still
// owned by the caller).
int append_realloc(char** s, const char* text);

#endif  // FORMATS_XML_PARSER_H_
