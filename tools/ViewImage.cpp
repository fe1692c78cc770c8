#include "tools/ViewImage.h"

#include <algorithm>
#include <limits>

namespace {

constexpr int32_t MARK_LOW = -2;
constexpr int32_t MARK_HIGH = -1;

bool isMark(int32_t value) { return value == MARK_LOW || value == MARK_HIGH; }

// Adds a pixel into a running total: a mark stays (the lowest wins), counts
// add up to the highest int32 value.
int64_t accumulate(int64_t total, bool& marked, int32_t value) {
  if (isMark(value)) {
    total = marked ? std::min<int64_t>(total, value) : value;
    marked = true;
  } else if (!marked) {
    total = std::min<int64_t>(total + value, std::numeric_limits<int32_t>::max());
  }
  return total;
}

}  // namespace

void addFrame(std::vector<int32_t>& sum, const int32_t* frame) {
  for (size_t i = 0; i < sum.size(); ++i) {
    bool marked = isMark(sum[i]);
    sum[i] = static_cast<int32_t>(accumulate(sum[i], marked, frame[i]));
  }
}

ViewImage cutRegion(const int32_t* frame, int width, int x, int y, int w, int h) {
  ViewImage region;
  region.width = w;
  region.height = h;
  region.pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (int row = 0; row < h; ++row) {
    const int32_t* from = frame + static_cast<size_t>(y + row) * static_cast<size_t>(width) + x;
    std::copy(from, from + w, region.pixels.begin() + static_cast<ptrdiff_t>(row) * w);
  }
  return region;
}

ViewImage binBlocks(const ViewImage& image, int k) {
  ViewImage binned;
  binned.width = (image.width + k - 1) / k;
  binned.height = (image.height + k - 1) / k;
  binned.pixels.resize(static_cast<size_t>(binned.width) * static_cast<size_t>(binned.height));
  for (int by = 0; by < binned.height; ++by) {
    for (int bx = 0; bx < binned.width; ++bx) {
      int64_t total = 0;
      bool marked = false;
      for (int y = by * k; y < std::min(image.height, (by + 1) * k); ++y) {
        for (int x = bx * k; x < std::min(image.width, (bx + 1) * k); ++x) {
          total = accumulate(total, marked, image.pixels[static_cast<size_t>(y) * image.width + x]);
        }
      }
      binned.pixels[static_cast<size_t>(by) * binned.width + bx] = static_cast<int32_t>(total);
    }
  }
  return binned;
}

ViewStats imageStats(const std::vector<int32_t>& pixels) {
  ViewStats stats;
  std::vector<int32_t> counted;
  counted.reserve(pixels.size());
  double total = 0;
  for (int32_t value : pixels) {
    if (value == MARK_HIGH) {
      ++stats.markedMinus1;
    } else if (value == MARK_LOW) {
      ++stats.markedMinus2;
    } else {
      counted.push_back(value);
      total += value;
    }
  }
  stats.counted = counted.size();
  if (counted.empty()) return stats;
  stats.mean = total / static_cast<double>(counted.size());
  stats.minimum = *std::min_element(counted.begin(), counted.end());
  stats.maximum = *std::max_element(counted.begin(), counted.end());
  // Ascending order of the ranks, so that each selection only looks above the
  // one before it.
  auto rank = [&](size_t perMille, size_t from) {
    const size_t index = std::max<size_t>(1, (counted.size() * perMille + 999) / 1000) - 1;
    std::nth_element(counted.begin() + static_cast<ptrdiff_t>(from), counted.begin() + static_cast<ptrdiff_t>(index),
                     counted.end());
    return index;
  };
  const size_t i50 = rank(500, 0);
  stats.percentile50 = counted[i50];
  const size_t i99 = rank(990, i50);
  stats.percentile99 = counted[i99];
  stats.percentile999 = counted[rank(999, i99)];
  return stats;
}
