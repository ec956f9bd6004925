// Reading an XML file that someone else writes (the client, the project, the
// guest, an earlier run) with the streaming parser: the one place that opens
// such a file, binds a stream and a parser to it, checks its root tag and
// closes it again on every way out.
//
// Such a file may be anything by the time it is read. A FIFO, or a link to
// one, would block open() for ever, and a device would never end, so the file
// is opened without blocking and taken only if it is a regular file.
#ifndef FORMATS_XML_FILE_READER_H_
#define FORMATS_XML_FILE_READER_H_

#include <stdio.h>

#include <string>

#include "formats/xml_parser.h"

// Opens path for reading (close-on-exec) without blocking in open(), and
// keeps it only when it is, or a link leads to, a regular file; reads on the
// returned file block as usual. Null on failure, with `reason` set to the
// failed call's sys_error_text or to "'PATH' is not a regular file", and
// `missing` true when the path does not exist. Interrupted calls are retried.
FILE* open_regular_file(const char* path, std::string& reason, bool& missing);

class XML_FILE_READER {
 public:
  XML_FILE_READER() = default;
  // Closes the file if open() opened it.
  ~XML_FILE_READER();
  XML_FILE_READER(const XML_FILE_READER&) = delete;
  XML_FILE_READER& operator=(const XML_FILE_READER&) = delete;

  // Opens path with open_regular_file, binds the stream and the parser and
  // reads the first tag (match_start). Returns 0 with the parser after the
  // root's start tag; E_FOPEN when the file cannot be opened (missing() and
  // failure() tell why); E_XML_SYNTAX when the first tag is not `root`.
  int open(const char* path, const char* root);

  // As open, over a file the caller opened and keeps: it is not closed here.
  int attach(FILE* f, const char* root);

  bool missing() const { return missing_; }
  const std::string& failure() const { return failure_; }
  FILE* file() const { return file_; }

  XML_PARSER xp;

 private:
  FILE* file_ = nullptr;
  bool owned_ = false;
  bool missing_ = false;
  std::string failure_;
  IO_STREAM stream_;
};

#endif  // FORMATS_XML_FILE_READER_H_
