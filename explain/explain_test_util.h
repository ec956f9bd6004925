// Test helpers of the explainer's tests: the fixture logs and a verdict
// from text.
#ifndef EXPLAIN_EXPLAIN_TEST_UTIL_H_
#define EXPLAIN_EXPLAIN_TEST_UTIL_H_

#include <string>

#include "explain/log_reader.h"
#include "lib/lib_test_util.h"

namespace explain_test {

// The log of a real run ending `name` (testdata/logs/NAME/stderr.txt); empty
// when it is missing.
inline std::string fixture(const std::string& name) {
  return lib_test::read_file(std::string(GK_EXPLAIN_TESTDATA) + "/logs/" + name + "/stderr.txt");
}

inline LOG_VERDICT verdict_of(const std::string& log) {
  LOG_READER reader;
  reader.feed(log.data(), log.size());
  return reader.verdict();
}

}  // namespace explain_test

#endif  // EXPLAIN_EXPLAIN_TEST_UTIL_H_
