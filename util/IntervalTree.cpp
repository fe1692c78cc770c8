/*
 * Answers range queries in two steps: meeting() bounds the candidates by a binary search over the
 * sorted starts, then collect() descends the tree that build() filled from the leaves up.
 */
#include "util/IntervalTree.h"

#include <algorithm>

IntervalTree::IntervalTree(const std::vector<Interval>& intervals) : order_(intervals.size()) {
  for (size_t i = 0; i < order_.size(); ++i) order_[i] = i;
  std::stable_sort(order_.begin(), order_.end(),
                   [&](size_t a, size_t b) { return intervals[a].first < intervals[b].first; });
  firsts_.reserve(order_.size());
  for (size_t i : order_) firsts_.push_back(intervals[i].first);
  // Node numbers can pass twice the interval count: 3 intervals use nodes 1, 2, 3, 6 and 7.
  reaches_.assign(4 * order_.size(), 0);
  // An empty range would never reach build()'s single-element case.
  if (!order_.empty()) build(1, 0, order_.size(), intervals);
}

uint64_t IntervalTree::build(size_t node, size_t begin, size_t end, const std::vector<Interval>& intervals) {
  if (end - begin == 1) return reaches_[node] = intervals[order_[begin]].second;
  const size_t middle = begin + (end - begin) / 2;
  return reaches_[node] =
             std::max(build(2 * node, begin, middle, intervals), build(2 * node + 1, middle, end, intervals));
}

void IntervalTree::meeting(uint64_t first, uint64_t last, std::vector<size_t>& found) const {
  found.clear();
  // Only intervals that start at or before `last` can meet the range.
  const size_t below = static_cast<size_t>(std::upper_bound(firsts_.begin(), firsts_.end(), last) - firsts_.begin());
  if (below > 0) collect(1, 0, order_.size(), below, first, found);
  std::sort(found.begin(), found.end());
}

void IntervalTree::collect(size_t node, size_t begin, size_t end, size_t below, uint64_t first,
                           std::vector<size_t>& found) const {
  // With [0,9], [2,3], [5,6] and the query [4,5], `below` is 3; the leaf of [2,3] is dropped
  // because 3 < 4, leaving indexes 0 and 2.
  if (begin >= below || reaches_[node] < first) return;
  if (end - begin == 1) {
    found.push_back(order_[begin]);
    return;
  }
  const size_t middle = begin + (end - begin) / 2;
  collect(2 * node, begin, middle, below, first, found);
  collect(2 * node + 1, middle, end, below, first, found);
}
