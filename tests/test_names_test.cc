// Test names and the parameter values CTest shows beside them stay on one
// line: a value printed with its line ends makes names such as
// "EndsAsTabled/always startvm => ...\n", which are hard to select.
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TestNamesTest, NoLineEndsInNamesOrShownValues) {
  const ::testing::UnitTest& all = *::testing::UnitTest::GetInstance();
  int checked = 0;
  for (int i = 0; i < all.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *all.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const ::testing::TestInfo& t = *suite.GetTestInfo(j);
      const std::string shown = std::string(suite.name()) + "." + t.name() + " " +
                                (t.value_param() ? t.value_param() : "");
      EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
      EXPECT_EQ(shown.find("\\n"), std::string::npos) << shown;
      checked++;
    }
  }
  EXPECT_GT(checked, 1);
}

}  // namespace
