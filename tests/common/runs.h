#pragma once
// The runs in which a test asks a table of addresses (or any items) of a
// fresh reader, to show that no answer depends on what was asked before
// it: each item alone, each right after each other one, and all of them
// forwards and backwards, starting at every item in turn.
#include <cstddef>
#include <vector>

namespace test_common {

inline std::vector<std::vector<size_t>> runs_of(size_t n) {
  std::vector<std::vector<size_t>> runs;
  for (size_t i = 0; i < n; ++i) runs.push_back({i});
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j)
      if (i != j) runs.push_back({i, j});
  for (size_t start = 0; start < n; ++start) {
    std::vector<size_t> forwards, backwards;
    for (size_t k = 0; k < n; ++k) {
      forwards.push_back((start + k) % n);
      backwards.push_back((start + n - k) % n);
    }
    runs.push_back(forwards);
    runs.push_back(backwards);
  }
  return runs;
}

}  // namespace test_common
