// What tarvic view makes of delivered frames: -1 and -2 are the mask's marks,
// not counts, and the lowest mark a block holds wins; counts add up to the
// highest int32 value; edge blocks hold what is left; percentiles are
// nearest-rank over the pixels not marked.

#include <gtest/gtest.h>

#include <climits>

#include "tools/ViewImage.h"

namespace {

TEST(ViewImage, RegionsAndBlocks) {
  // 5 x 3, the pixel at (x, y) holding 10 y + x, with marks at (1, 0) and (4, 2)
  ViewImage frame{5, 3, {0, -1, 2, 3, 4, 10, 11, 12, 13, 14, 20, 21, 22, 23, -2}};
  const ViewImage region = cutRegion(frame.pixels.data(), 5, 1, 1, 3, 2);
  EXPECT_EQ(region.width, 3);
  EXPECT_EQ(region.height, 2);
  EXPECT_EQ(region.pixels, (std::vector<int32_t>{11, 12, 13, 21, 22, 23}));

  const ViewImage blocks = binBlocks(frame, 2);  // 3 x 2 blocks, the last column and row partial
  EXPECT_EQ(blocks.width, 3);
  EXPECT_EQ(blocks.height, 2);
  EXPECT_EQ(blocks.pixels, (std::vector<int32_t>{-1, 2 + 3 + 12 + 13, 4 + 14, 20 + 21, 22 + 23, -2}));

  frame.pixels[0] = -2;  // a block holding both marks takes -2
  frame.pixels[5] = INT_MAX;
  EXPECT_EQ(binBlocks(frame, 2).pixels[0], -2);
  frame.pixels[0] = INT_MAX;
  frame.pixels[1] = 7;
  EXPECT_EQ(binBlocks(frame, 2).pixels[0], INT_MAX);
  EXPECT_EQ(binBlocks(frame, 5).pixels.size(), 1u);
}

TEST(ViewImage, StatisticsOfThePixelsNotMarked) {
  // 1 to 1000 times a step, shuffled by a stride: counts that fit a histogram
  // no longer than the pixels (step 1) and counts that do not.
  for (const int32_t step : {1, 1000}) {
    SCOPED_TRACE(step);
    std::vector<int32_t> pixels;
    for (int32_t i = 0; i < 1000; ++i) pixels.push_back(((i * 337) % 1000 + 1) * step);
    pixels.insert(pixels.begin() + 10, 3, -1);
    pixels.insert(pixels.end(), 2, -2);
    const ViewStats stats = imageStats(pixels);
    EXPECT_EQ(stats.counted, 1000u);
    EXPECT_EQ(stats.markedMinus1, 3u);
    EXPECT_EQ(stats.markedMinus2, 2u);
    EXPECT_EQ(stats.minimum, step);
    EXPECT_EQ(stats.maximum, 1000 * step);
    EXPECT_DOUBLE_EQ(stats.mean, 500.5 * step);
    EXPECT_EQ(stats.percentile50, 500 * step);
    EXPECT_EQ(stats.percentile99, 990 * step);
    EXPECT_EQ(stats.percentile999, 999 * step);
  }

  const ViewStats one = imageStats({-1, 42, -2});
  EXPECT_EQ(one.counted, 1u);
  EXPECT_EQ(one.percentile50, 42);
  EXPECT_EQ(one.percentile999, 42);

  const ViewStats none = imageStats({-1, -1, -2});
  EXPECT_EQ(none.counted, 0u);
  EXPECT_EQ(none.markedMinus1, 2u);
}

}  // namespace
