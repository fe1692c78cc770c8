#pragma once
// Closed intervals of coordinates, [first, last], and the question which of
// them meet a given range: O((m + 1) log n) for the m of n found, with memory
// proportional to n. The intervals are sorted by their first coordinate;
// over them lies a binary tree whose every node holds the largest last
// coordinate in its range, so that a search leaves out every range that ends
// before the one asked for, and every interval that starts after it.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class IntervalTree {
 public:
  using Interval = std::pair<uint64_t, uint64_t>;  // first and last coordinate

  IntervalTree() = default;
  explicit IntervalTree(const std::vector<Interval>& intervals);

  // Sets `found` to the indexes (in the vector given) of the intervals that
  // meet [first, last], in increasing order.
  void meeting(uint64_t first, uint64_t last, std::vector<size_t>& found) const;

 private:
  uint64_t build(size_t node, size_t begin, size_t end, const std::vector<Interval>& intervals);
  void collect(size_t node, size_t begin, size_t end, size_t below, uint64_t first, std::vector<size_t>& found) const;

  std::vector<size_t> order_;      // the indexes by first coordinate
  std::vector<uint64_t> firsts_;   // the first coordinates in that order
  std::vector<uint64_t> reaches_;  // per node (the root 1, node k's halves 2k and 2k + 1) its largest last coordinate
};
