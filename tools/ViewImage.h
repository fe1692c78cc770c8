#pragma once
// What tarvic view makes of the frames the plugin delivers before it serves
// them: a region, blocks of K x K pixels summed (as tools/PixelSum.h adds
// pixels, as the sums of consecutive frames are), and the statistics the
// page's contrast starts from, over the pixels not marked -1 or -2.

#include <cstddef>
#include <cstdint>
#include <vector>

struct ViewImage {
  int width = 0;
  int height = 0;
  std::vector<int32_t> pixels;  // width x height, row by row
};

// The rectangle of `w` x `h` pixels whose first pixel is (x, y), of a frame
// `width` pixels wide; the caller has checked that it lies inside the frame.
ViewImage cutRegion(const int32_t* frame, int width, int x, int y, int w, int h);

// Blocks of `k` x `k` pixels summed; the blocks at the right and bottom edges
// hold what is left.
ViewImage binBlocks(const ViewImage& image, int k);

struct ViewStats {
  size_t counted = 0;  // pixels not marked; the values below only when above 0
  int32_t minimum = 0;
  int32_t maximum = 0;
  double mean = 0;
  int32_t percentile50 = 0;
  int32_t percentile99 = 0;
  int32_t percentile999 = 0;
  size_t markedMinus1 = 0;
  size_t markedMinus2 = 0;
};

// The percentiles are nearest-rank: the smallest value that at least that
// share of the counted pixels does not exceed.
ViewStats imageStats(const std::vector<int32_t>& pixels);
