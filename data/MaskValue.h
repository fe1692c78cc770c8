#pragma once
// What a pixel-mask element means for a frame, by the rules of the master's
// layout; 0 stands for a pixel delivered as measured.
//
// A master of the detector's own layout: bit 0 marks a pixel -1 (dead),
// bits 1 to 4 mark it -2 (gaps, cold, hot, noisy); bits above are ignored.
// An NXmx mask: bit 0 marks a pixel -1, any other of bits 0 to 15 (which
// NXmx defines as rejecting the pixel: gaps, dead, under- and
// over-responding, noisy, the user's mask in bit 8, ...) marks it -2; bits 16
// and above are ignored.

#include <cstdint>

enum class MaskRules { DETECTOR, NXMX };

constexpr int maskValue(uint64_t v, MaskRules rules = MaskRules::DETECTOR) {
  if (v & 1) return -1;
  if (v & (rules == MaskRules::NXMX ? 0xFFFE : 0x1E)) return -2;
  return 0;
}

// The value of a pixel that two masks mark `a` and `b` (maskValue()s): the
// value of their elements OR-ed together.
constexpr int8_t combinedMaskValue(int8_t a, int8_t b) {
  if (a == -1 || b == -1) return -1;
  return a != 0 ? a : b;
}
