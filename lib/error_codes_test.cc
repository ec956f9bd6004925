/*
 * Pins the exact texts of error_text(), the buffer shared by unknown codes, and the size of the
 * table. The tests back each other up: samples catch a changed text, the list of unknown codes
 * catches a filled gap, and the count catches a case added or lost in the swept range.
 */
#include "lib/error_codes.h"

#include <string.h>

#include <string>

#include "gtest/gtest.h"

namespace {

TEST(ErrorTextTest, NamedCodesAndSamples) {
  static const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "Success"},
      {E_MALLOC, "malloc() failed"},
      {E_WRITE, "write() failed"},
      {E_FREAD, "fread() failed"},
      {E_FWRITE, "fwrite() failed"},
      {E_FOPEN, "fopen() failed"},
      {E_RENAME, "rename() failed"},
      {E_UNLINK, "unlink() failed"},
      {E_OPENDIR, "opendir() failed"},
      {E_XML_SYNTAX, "unexpected XML tag or syntax"},
      {E_NULL_POINTER, "unexpected null pointer"},
      {E_BUFFER_OVERFLOW, "buffer overflow"},
      {E_OPEN, "open() failed"},
      {E_GETRUSAGE, "getrusage() failed"},
      {E_READDIR, "readdir() failed"},
      {E_SHMGET, "shmget() failed"},
      {E_SHMCTL, "shmctl() failed"},
      {E_SHMAT, "shmat() failed"},
      {E_FORK, "fork() failed"},
      {E_EXEC, "exec() failed"},
      {E_PROCESS_NOT_EXITED, "process didn't exit"},
      {E_SOCKET, "socket() failed"},
      {E_FCNTL, "fcntl() failed"},
      {E_NOT_FOUND, "not found"},
      {E_FILE_MISSING, "file missing"},
      {E_KILL, "kill() or TerminateProcess() failed"},
      {E_INVALID_PARAMETER, "invalid parameter"},
      {E_SIGNAL_OP, "signal op"},
      {E_BIND, "bind() failed"},
      {E_TIMEOUT, "timeout"},
      {E_MKDIR, "mkdir() failed"},
      {E_ALREADY_RUNNING, "already running"},
      {E_TRUNCATE, "truncate() failed"},
      {E_CHOWN, "chown() failed"},
      {E_RMDIR, "rmdir() failed"},
      {E_STATFS, "statfs() failed"},
      {E_CHMOD, "chmod() failed"},
      {E_STAT, "stat() failed"},
      {-139, "gets()/fgets() failedj"},
      {-225, "file name is empty or has '..'"},
      {404, "HTTP file not found"},
      {504, "HTTP gateway timeout"},
  };
  for (const auto& c : cases) {
    // Compares characters, as equal literals in two source files need not share an address.
    EXPECT_STREQ(c.text, error_text(c.code)) << "code " << c.code;
  }
}

TEST(ErrorTextTest, UnknownCodesAreFormattedIntoOneBuffer) {
  // Holds the codes left out of the table and neighbours of its entries: 1 beside 0, -241 beside
  // -240 and 405 beside 404.
  for (int code : {-141, 1, -241, -142, -177, -221, -228, -233, -234, 405}) {
    EXPECT_EQ("Error " + std::to_string(code), error_text(code));
  }
  // The second unknown code overwrites the first one's text.
  const char* first = error_text(-141);
  // Called only for its effect on the buffer that first points to.
  error_text(-241);
  EXPECT_STREQ("Error -241", first);
}

TEST(ErrorTextTest, TableHoldsExactly144Codes) {
  int known = 0;
  for (int code = -240; code <= 600; code++) {
    // A known text is recognised by lacking the fallback's prefix.
    if (strncmp(error_text(code), "Error ", 6) != 0) known++;
  }
  // One success code, 134 negative codes (141 numbers from -100 to -240 less seven gaps) and nine
  // HTTP statuses.
  EXPECT_EQ(144, known);
  // Outside the swept range nothing is known.
  EXPECT_STREQ("Error -100000", error_text(-100000));
}

}  // namespace
