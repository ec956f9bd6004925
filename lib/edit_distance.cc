/*
 * Computes the edit distance row by row, keeping three rows instead of the whole table, and uses
 * it to pick a unique nearest candidate.
 */
#include "lib/edit_distance.h"

#include <algorithm>

int edit_distance(const std::string& a, const std::string& b) {
  const size_t n = a.size(), m = b.size();
  // Three rows of the table: two back for a swap of neighbours.
  std::vector<int> before(m + 1), previous(m + 1), current(m + 1);
  for (size_t j = 0; j <= m; ++j) previous[j] = static_cast<int>(j);
  for (size_t i = 1; i <= n; ++i) {
    current[0] = static_cast<int>(i);
    for (size_t j = 1; j <= m; ++j) {
      const int change = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + change});
      // For "--verison" and "--version" this holds at i = j = 7: before[5] is 0 for the equal
      // "--ver", so the swap costs 1 where two changes would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    before.swap(previous);
    previous.swap(current);
  }
  // The last swap left the finished row here; for an empty a it is still the first row, giving m.
  return previous[m];
}

std::string closest_word(const std::string& word, const std::vector<std::string>& candidates,
                         int max_distance) {
  std::string best;
  int best_distance = max_distance + 1;
  bool tie = false;
  for (const std::string& c : candidates) {
    const int d = edit_distance(word, c);
    if (d < best_distance) {
      best = c;
      best_distance = d;
      tie = false;
    } else if (d == best_distance) {
      tie = true;
    }
  }
  return best_distance <= max_distance && !tie ? best : std::string();
}
