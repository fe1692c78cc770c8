#pragma once
// The host's value of every pixel of a frame. A pixel the mask marks carries
// the mask value; otherwise a stored value with all bits set (8 and 16 bits)
// or with the highest bit set (32 bits, read as signed) marks a pixel without
// a valid count and becomes -1; every other value arrives as stored.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/Decode.h"

namespace frame_conversion {

inline int pixelValue(uint8_t v) { return v == UINT8_MAX ? -1 : v; }
inline int pixelValue(uint16_t v) { return v == UINT16_MAX ? -1 : v; }
inline int pixelValue(int32_t v) { return v < 0 ? -1 : v; }

// The host's value of the pixel at `at` with the stored value `value`: the
// mask's value where the mask marks it (never when MASKED is false).
template <bool MASKED, typename T>
inline int hostValue(const int* mask, size_t at, T value) {
  if constexpr (MASKED) {
    return mask[at] != 0 ? mask[at] : pixelValue(value);
  } else {
    return pixelValue(value);
  }
}

// `count` pixels of type T (uint8_t, uint16_t or int32_t) from `stored` into
// `out`, in one pass. The stored pixels may lie in the back part of the
// output itself, at byte (sizeof(int) - sizeof(T)) x count of `out`: every
// block of pixels is copied out before its place is written, and the pixels
// of later blocks lie beyond what a block writes. Whole blocks go through a
// loop without branches, which the compiler turns into vector instructions.
// Without a mask (MASKED false, `mask` unused) no pixel is marked.
template <typename T, bool MASKED = true>
void convertRun(const char* stored, const int* __restrict mask, size_t count, int* out) {
  constexpr size_t BLOCK = 64;
  T values[BLOCK];
  size_t i = 0;
  for (; i + BLOCK <= count; i += BLOCK) {
    std::memcpy(values, stored + i * sizeof(T), sizeof values);
    for (size_t j = 0; j < BLOCK; ++j) out[i + j] = hostValue<MASKED>(mask, i + j, values[j]);
  }
  const size_t rest = count - i;
  std::memcpy(values, stored + i * sizeof(T), rest * sizeof(T));
  for (size_t j = 0; j < rest; ++j) out[i + j] = hostValue<MASKED>(mask, i + j, values[j]);
}

// A decoder's runs of pixels of type T, converted into the host's frame
// `out` with the frame's mask (none: null). A run of up to one bitshuffle
// block of the default size (8 KiB) is placed in a scratch block of the sink's
// own, which stays in the first-level cache, so the host's frame is written
// once, by the conversion. A longer run (an LZ4 chunk is often one run for the
// whole frame) is placed in the back part of its own place in the frame and
// widened forward, so no buffer of the frame's size is needed.
template <typename T>
class FrameSink final : public ElementSink {
 public:
  FrameSink(int* out, const int* mask) : out_(out), mask_(mask) {}

  char* place(size_t first, size_t count) override {
    if (count * sizeof(T) <= sizeof(scratch_)) return scratch_;
    return reinterpret_cast<char*>(out_ + first) + (sizeof(int) - sizeof(T)) * count;
  }
  void put(size_t first, size_t count, const char* elements) override {
    if (mask_ != nullptr) {
      convertRun<T>(elements, mask_ + first, count, out_ + first);
    } else {
      convertRun<T, false>(elements, nullptr, count, out_ + first);
    }
  }

 private:
  int* out_;
  const int* mask_;
  alignas(64) char scratch_[8192];
};

}  // namespace frame_conversion
