/*
 * Checks the code table in both directions, number to name and name back to number, along with the
 * log line built from it. Two tests compare fixed samples, and the last sweeps whole ranges and
 * feeds each name it finds through the reverse lookup. Codes without a name are skipped there, so
 * its closing checks keep an empty table from passing.
 */
#include "lib/code_names.h"

#include <string>

#include "gtest/gtest.h"
#include "lib/error_codes.h"

namespace {

TEST(CodeNamesTest, LinesNameHypervisorAndProgramCodes) {
  static const struct {
    int code;
    const char* line;
  } cases[] = {
      {-2135228412, "Code -2135228412 is VBOX_E_FILE_ERROR (0x80BB0004)."},
      {-2135228409, "Code -2135228409 is VBOX_E_INVALID_OBJECT_STATE (0x80BB0007)."},
      {-2147467259, "Code -2147467259 is NS_ERROR_FAILURE (0x80004005)."},
      {-2147023174, "Code -2147023174 is RPC_S_SERVER_UNAVAILABLE (0x800706BA)."},
      {E_FOPEN, "Code -108 is E_FOPEN (fopen() failed)."},
      {E_INVALID_PARAMETER, "Code -178 is E_INVALID_PARAMETER (invalid parameter)."},
      {-2135228350, "Code -2135228350 is 0x80BB0042, a hypervisor status without a name here."},
      {0, ""},
      {-106, ""},  // in the text table, never returned by this program
      {-1000, ""},
      {404, ""},
      {1, ""},
  };
  for (const auto& c : cases) {
    // The std::string on one side makes this compare text, not pointers. The code goes into the
    // message because every row fails on the same line.
    EXPECT_EQ(c.line, code_name_line(c.code)) << "code " << c.code;
  }
}

TEST(CodeNamesTest, NamesReadBackInBothSpellings) {
  static const struct {
    const char* name;
    int code;
  } cases[] = {
      {"VBOX_E_OBJECT_NOT_FOUND", -2135228415},
      {"NS_ERROR_FAILURE", -2147467259},
      {"E_FAIL", -2147467259},
      {"E_INVALIDARG", -2147024809},
      {"NS_ERROR_INVALID_ARG", -2147024809},
      {"E_STAT", E_STAT},
  };
  for (const auto& c : cases) {
    int code = 0;
    EXPECT_TRUE(code_from_name(c.name, &code)) << c.name;
    EXPECT_EQ(c.code, code) << c.name;
  }
  // A failed lookup must leave the output alone; starting from 7 shows a write of 0 that a start
  // of 0 would hide.
  int untouched = 7;
  EXPECT_FALSE(code_from_name("VBOX_E_NOTHING", &untouched));
  EXPECT_FALSE(code_from_name("", &untouched));
  EXPECT_EQ(7, untouched);
}

TEST(CodeNamesTest, EveryNamedCodeReadsBackToItself) {
  // Swept over the program's range and the hypervisor's two families: a
  // name that parses back to another code would mislabel a log.
  auto check = [](int code) {
    const char* name = code_name(code);
    if (!name) return;
    int back = 0;
    ASSERT_TRUE(code_from_name(name, &back)) << name;
    EXPECT_EQ(code, back) << name;
  };
  for (int code = -240; code <= 0; code++) check(code);
  for (unsigned low = 0; low < 0x100; low++) {
    // The base is unsigned because 0x80BB0000 does not fit a signed int; adding 4 and converting
    // gives -2135228412, the form seen in logs.
    check(static_cast<int>(0x80BB0000u + low));
    check(static_cast<int>(0x80004000u + low));
  }
  EXPECT_STREQ("E_FOPEN", code_name(E_FOPEN));
  EXPECT_EQ(nullptr, code_name(0));
}

}  // namespace
