// How far apart two words are, for "did you mean" hints on a misspelt
// command-line word, job key or OS type.
#ifndef LIB_EDIT_DISTANCE_H_
#define LIB_EDIT_DISTANCE_H_

#include <string>
#include <vector>

// The least number of single-character insertions, deletions, changes and
// swaps of two neighbours that turn a into b (optimal string alignment).
int edit_distance(const std::string& a, const std::string& b);

// The candidate nearest to word, if it is at most max_distance edits away
// and nearer than every other candidate; "" otherwise (no candidate, or a
// tie, which would only be a guess).
std::string closest_word(const std::string& word, const std::vector<std::string>& candidates,
                         int max_distance);

#endif  // LIB_EDIT_DISTANCE_H_
