/*
 * Holds slotForFrame to the mathematical modulo 16: negative frame numbers also land in 0 to 15,
 * so -1 takes slot 15, where C++'s % gives -1.
 */
#include <gtest/gtest.h>

#include <climits>

#include "plugin/plugin_slots.h"

namespace {

TEST(PluginSlots, AFrameUsesTheSlotOfItsNumberModuloSixteen) {
  struct Case {
    int frameNumber;
    int slot;
  };
  const Case cases[] = {{1, 1},   {15, 15}, {16, 0},   {17, 1},       {32, 0},     {0, 0},
                        {-1, 15}, {-16, 0}, {-17, 15}, {INT_MAX, 15}, {INT_MIN, 0}};
  for (const Case& c : cases) EXPECT_EQ(plugin_slots::slotForFrame(c.frameNumber), c.slot) << c.frameNumber;
}

}  // namespace
