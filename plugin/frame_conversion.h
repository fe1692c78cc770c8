#pragma once
// The host's value of every pixel of a frame. A pixel the mask marks carries
// the mask value; otherwise a stored value with all bits set (8 and 16 bits)
// or with the highest bit set (32 bits, read as signed) marks a pixel without
// a valid count and becomes -1; every other value arrives as stored. Kept
// apart from the entry points so that the benchmark's reference readers
// convert exactly as the plugin does.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace frame_conversion {

inline int pixelValue(uint8_t v) { return v == UINT8_MAX ? -1 : v; }
inline int pixelValue(uint16_t v) { return v == UINT16_MAX ? -1 : v; }
inline int pixelValue(int32_t v) { return v < 0 ? -1 : v; }

// The host's value of the pixel stored at `stored`, with mask value `mask`.
template <typename T>
inline int hostPixel(const char* stored, int mask) {
  T value;
  std::memcpy(&value, stored, sizeof value);
  return mask != 0 ? mask : pixelValue(value);
}

// `count` pixels of type T (uint8_t, uint16_t or int32_t) from `stored` into
// `out`, in one pass. Whole blocks of a fixed number of pixels go through a
// loop without branches, which the compiler turns into vector instructions;
// the pixels after the last whole block follow one by one.
template <typename T>
void convertFrame(const char* stored, const int* __restrict mask, size_t count, int* __restrict out) {
  constexpr size_t BLOCK = 64;
  size_t i = 0;
  for (; i + BLOCK <= count; i += BLOCK) {
    for (size_t j = 0; j < BLOCK; ++j) out[i + j] = hostPixel<T>(stored + (i + j) * sizeof(T), mask[i + j]);
  }
  for (; i < count; ++i) out[i] = hostPixel<T>(stored + i * sizeof(T), mask[i]);
}

}  // namespace frame_conversion
