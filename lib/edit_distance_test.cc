/*
 * Pins edit_distance() on small word pairs, and closest_word() on its limit, its tie rule and an
 * empty list.
 */
#include "lib/edit_distance.h"

#include "gtest/gtest.h"

namespace {

TEST(EditDistanceTest, Distances) {
  static const struct {
    const char* a;
    const char* b;
    int distance;
  } cases[] = {
      {"", "", 0},
      {"abc", "abc", 0},
      {"", "abc", 3},
      {"--check_job", "--check-job", 1},  // a change
      {"--verison", "--version", 1},      // a swap of neighbours
      {"--hel", "--help", 1},             // an insertion
      {"--helpp", "--help", 1},           // a deletion
      {"memory_sise_mb", "memory_size_mb", 1},
      {"Linux99_128", "Linux26_64", 5},
      {"kitten", "sitting", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.distance, edit_distance(c.a, c.b)) << c.a << " / " << c.b;
    // Exchanging the arguments turns insertions into deletions, so the distance must not change.
    EXPECT_EQ(c.distance, edit_distance(c.b, c.a)) << c.b << " / " << c.a;
  }
}

TEST(EditDistanceTest, ClosestWordOnlyWhenNearAndUnique) {
  const std::vector<std::string> words = {"--help", "--version", "--check-job", "--json"};
  EXPECT_EQ("--check-job", closest_word("--check_job", words, 1));
  EXPECT_EQ("--version", closest_word("--verison", words, 1));
  // No word is within one edit, so even the nearest one is not offered.
  EXPECT_EQ("", closest_word("--trickle", words, 1));
  // Deleting an n gives "--json" and changing the last n gives "--jsonx", so both are at distance
  // 1.
  EXPECT_EQ("", closest_word("--jsonn", {"--json", "--jsonx"}, 1)) << "a tie is no answer";
  EXPECT_EQ("", closest_word("x", {}, 3));
}

}  // namespace
