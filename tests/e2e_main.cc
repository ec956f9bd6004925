// The end-to-end tests' main: the clock scale and the search path are set
// before anything reads them, for this process and every program it runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

int main(int argc, char** argv) {
  setenv("GUESTKEEPER_TIME_SCALE", GK_E2E_TIME_SCALE, 0);
  const char* path = getenv("PATH");
  setenv("PATH", (std::string(GK_EMULATOR_BIN) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
