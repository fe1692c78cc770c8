#pragma once
// What a pixel-mask element means for a frame: bit 0 marks a pixel -1 (dead),
// bits 1 to 4 mark it -2 (gaps, cold, hot, noisy); bits above are ignored and
// 0 stands for a pixel delivered as measured.

#include <cstdint>

constexpr int maskValue(uint64_t v) {
  if (v & 1) return -1;
  if (v & 0x1E) return -2;
  return 0;
}
