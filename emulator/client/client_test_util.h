// Test helpers shared by the stand-in's tests: small files (the scoped
// temporary directory is lib_test::TempDir).
#ifndef EMULATOR_CLIENT_CLIENT_TEST_UTIL_H_
#define EMULATOR_CLIENT_CLIENT_TEST_UTIL_H_

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lib/filesys.h"
#include "lib/lib_test_util.h"

using lib_test::write_file;

inline std::string slurp(const std::string& path) { return lib_test::read_file(path); }

inline bool file_exists(const std::string& path) { return path_exists(path.c_str()); }

#endif  // EMULATOR_CLIENT_CLIENT_TEST_UTIL_H_
