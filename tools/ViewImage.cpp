/*
 * Cuts regions out of frames, sums blocks of pixels and works out statistics. cutRegion copies raw
 * rows into a ViewImage, which binBlocks can take in turn, and imageStats reads a plain vector of
 * pixels such as a ViewImage holds. The functions share no state and return new values. They do
 * not check sizes or offsets, so the caller must pass ones that fit.
 */
#include "tools/ViewImage.h"

#include <algorithm>
#include <limits>

#include "tools/PixelSum.h"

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
  // Rounds up so that a partial block at the edge is kept: 10 columns with k = 4 give (10 + 3) / 4
  // = 3 blocks, the last of 2 columns. k must be at least 1.
  binned.width = (image.width + k - 1) / k;
  binned.height = (image.height + k - 1) / k;
  binned.pixels.resize(static_cast<size_t>(binned.width) * static_cast<size_t>(binned.height));
  for (int by = 0; by < binned.height; ++by) {
    for (int bx = 0; bx < binned.width; ++bx) {
      PixelSum total;
      for (int y = by * k; y < std::min(image.height, (by + 1) * k); ++y) {
        for (int x = bx * k; x < std::min(image.width, (bx + 1) * k); ++x) {
          total.add(image.pixels[static_cast<size_t>(y) * image.width + x]);
        }
      }
      binned.pixels[static_cast<size_t>(by) * binned.width + bx] = total.value();
    }
  }
  return binned;
}

ViewStats imageStats(const std::vector<int32_t>& pixels) {
  ViewStats stats;
  stats.minimum = std::numeric_limits<int32_t>::max();
  stats.maximum = std::numeric_limits<int32_t>::min();
  double total = 0;
  for (const int32_t value : pixels) {
    if (value == -1) {
      ++stats.markedMinus1;
    } else if (value == -2) {
      ++stats.markedMinus2;
    } else {
      stats.minimum = std::min(stats.minimum, value);
      stats.maximum = std::max(stats.maximum, value);
      total += value;
    }
  }
  stats.counted = pixels.size() - stats.markedMinus1 - stats.markedMinus2;
  if (stats.counted == 0) return ViewStats{0, 0, 0, 0, 0, 0, 0, stats.markedMinus1, stats.markedMinus2};
  stats.mean = total / static_cast<double>(stats.counted);

  // The ranks (counted from 1) of the percentiles, in ascending order.
  const size_t perMille[] = {500, 990, 999};
  size_t ranks[3];
  // The share is rounded up to a whole rank: for 10 counted pixels, (5000 + 999) / 1000 = 5 and
  // (9900 + 999) / 1000 = 10.
  for (size_t i = 0; i < 3; ++i) ranks[i] = std::max<size_t>(1, (stats.counted * perMille[i] + 999) / 1000);
  int32_t* const percentiles[] = {&stats.percentile50, &stats.percentile99, &stats.percentile999};
  // Worked out in 64 bits, because the span between two int32 values can exceed int32.
  const uint64_t range = static_cast<uint64_t>(int64_t{stats.maximum} - stats.minimum) + 1;
  if (range <= stats.counted) {
    // Counts of each value, no more of them than pixels: the ranks are found
    // in one pass over the pixels and one over the counts.
    std::vector<uint32_t> histogram(range);
    for (const int32_t value : pixels) {
      if (!isMark(value)) ++histogram[static_cast<size_t>(int64_t{value} - stats.minimum)];
    }
    size_t below = 0;
    size_t next = 0;
    for (size_t v = 0; v < range && next < 3; ++v) {
      below += histogram[v];
      while (next < 3 && below >= ranks[next]) *percentiles[next++] = static_cast<int32_t>(stats.minimum + int64_t(v));
    }
    return stats;
  }
  std::vector<int32_t> counted;
  counted.reserve(stats.counted);
  for (const int32_t value : pixels) {
    if (!isMark(value)) counted.push_back(value);
  }
  // Each selection only looks above the one before it.
  size_t from = 0;
  for (size_t i = 0; i < 3; ++i) {
    // The previous selection left nothing larger before `from`. That position stays in the
    // searched part because two ranks can be equal, as 10 and 10 are for 10 pixels.
    std::nth_element(counted.begin() + static_cast<ptrdiff_t>(from), counted.begin() + static_cast<ptrdiff_t>(ranks[i] - 1),
                     counted.end());
    from = ranks[i] - 1;
    *percentiles[i] = counted[from];
  }
  return stats;
}
