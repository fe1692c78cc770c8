// Pixels added up, as frames are summed and blocks binned: -1 and -2 are
// marks, and the lowest mark taken in wins; every other value is a count,
// negative ones too, and a sum stops at either end of the int32 range.

#include "tools/PixelSum.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

TEST(PixelSum, KeepsTheLowestMarkAndAddsEveryOtherValue) {
  struct Case {
    std::vector<int32_t> frames;  // the pixel in each frame added
    int32_t sum;
  } cases[] = {
      {{5, 3}, 8},
      {{-1, 4}, -1},
      {{7, -2}, -2},
      {{-2, -1}, -2},
      {{-1, -1}, -1},
      {{-1, 6, -2}, -2},
      {{0, 0}, 0},
      {{-3, 5}, 2},       // a negative count (a signed frame) is no mark
      {{-100, -50}, -150},
      {{-3, 1, 5}, 3},    // passing through -2 on the way is no mark either
      {{INT_MAX - 2, 10}, INT_MAX},
      {{INT_MAX - 2, 10, -20}, INT_MAX - 12},
      {{INT_MIN + 1, -5}, INT_MIN},
      {{42}, 42},
      {{}, 0},
  };
  for (const Case& c : cases) {
    PixelSum pixel;
    for (int32_t value : c.frames) pixel.add(value);
    EXPECT_EQ(pixel.value(), c.sum) << ::testing::PrintToString(c.frames);
  }
  // Frames added up hold one such sum per pixel: the cases of three frames,
  // side by side as the pixels of each frame.
  FrameSum sum(std::size(cases));
  for (size_t frame = 0; frame < 3; ++frame) {
    std::vector<int32_t> pixels;
    for (const Case& c : cases) pixels.push_back(frame < c.frames.size() ? c.frames[frame] : 0);
    sum.add(pixels.data());
  }
  std::vector<int32_t> expected;
  for (const Case& c : cases) expected.push_back(c.sum);
  EXPECT_EQ(sum.pixels(), expected);
}

}  // namespace
