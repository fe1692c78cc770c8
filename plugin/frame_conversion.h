#pragma once
// The host's value of every pixel of a frame. A pixel the mask marks carries
// the mask value; every other pixel the value of its stored number:
//   - unsigned integers: a value with all bits set (8 and 16 bits) or with
//     the highest bit set (32 bits) marks a pixel without a valid count and
//     becomes -1; every other value arrives as stored;
//   - signed integers (8, 16 and 32 bits): the type's minimum marks a pixel
//     without a valid count and becomes -1; every other value arrives as
//     stored, negative ones too;
//   - signed 64-bit integers: a value outside -2147483647 to 2147483647
//     (the type's minimum among them) becomes -1; every other value arrives
//     as stored;
//   - floating-point numbers (16, 32 and 64 bits): rounded to the nearest
//     integer, halves to the even one; a value that is not a number, an
//     infinity, or one whose rounded value lies outside -2147483647 to
//     2147483647 becomes -1; every other value arrives rounded, negative
//     ones too.
// Stored numbers of either byte order are read; big-endian ones have their
// bytes reversed first.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "codec/Decode.h"
#include "hdf5/H5DatatypeMsg.h"
#include "util/HalfFloat.h"

namespace frame_conversion {

inline int pixelValue(uint8_t v) { return v == UINT8_MAX ? -1 : v; }
inline int pixelValue(uint16_t v) { return v == UINT16_MAX ? -1 : v; }
inline int pixelValue(uint32_t v) { return v > INT32_MAX ? -1 : static_cast<int>(v); }
inline int pixelValue(int8_t v) { return v == INT8_MIN ? -1 : v; }
inline int pixelValue(int16_t v) { return v == INT16_MIN ? -1 : v; }
inline int pixelValue(int32_t v) { return v == INT32_MIN ? -1 : v; }
inline int pixelValue(int64_t v) { return (v >= -INT32_MAX) & (v <= INT32_MAX) ? static_cast<int>(v) : -1; }
// Every float from -2^31 (exclusive) to 2^31 (exclusive) rounds into the
// range (the float below 2^31 is 2^31 - 128). Adding and taking away 2^23
// with the number's sign rounds it, halves to even, as the processor rounds
// by default; a float of 2^23 or more is an integer already.
inline int pixelValue(float v) {
  const bool fits = (v > -2147483648.0f) & (v < 2147483648.0f);  // false for NaN
  const float y = fits ? v : 0.0f;
  const float shift = std::copysign(8388608.0f, y);
  const float rounded = std::fabs(y) < 8388608.0f ? (y + shift) - shift : y;
  return fits ? static_cast<int>(rounded) : -1;
}
// The same with 2^52 for a double; halves at the ends round to +-2^31, out
// of the range.
inline int pixelValue(double v) {
  const bool fits = (v > -2147483647.5) & (v < 2147483647.5);  // false for NaN
  const double y = fits ? v : 0.0;
  const double shift = std::copysign(4503599627370496.0, y);
  return fits ? static_cast<int>((y + shift) - shift) : -1;
}

// Every half-precision number lies inside the host's range: only infinities
// and NaN become -1.
inline int pixelValue(Half v) { return pixelValue(toFloat(v)); }

// The host's value of the pixel at `at` with the stored value `value`: the
// mask's value where the mask marks it (never when MASKED is false).
template <bool MASKED, typename T>
inline int hostValue(const int8_t* mask, size_t at, T value) {
  if constexpr (MASKED) {
    return mask[at] != 0 ? mask[at] : pixelValue(value);
  } else {
    return pixelValue(value);
  }
}

// The halves of each of the `count` units of type Unit (uint16_t, uint32_t,
// uint64_t) at `bytes` swapped.
template <typename Unit>
inline void swapHalves(char* bytes, size_t count) {
  constexpr unsigned HALF = 4 * sizeof(Unit);
  for (size_t k = 0; k < count; ++k) {
    Unit unit;
    std::memcpy(&unit, bytes + k * sizeof(Unit), sizeof unit);
    unit = static_cast<Unit>((unit << HALF) | (unit >> HALF));
    std::memcpy(bytes + k * sizeof(Unit), &unit, sizeof unit);
  }
}

// The bytes of each of the `count` elements of SIZE bytes at `bytes`
// reversed: the two bytes of every 16-bit unit swapped, then the two halves
// of every 32-bit unit, then of every 64-bit unit. Each step is a loop the
// compiler turns into vector instructions (the processor's byte reversal of
// a whole word has none before SSSE3).
template <size_t SIZE>
inline void reverseBytes(char* bytes, size_t count) {
  if constexpr (SIZE >= 2) swapHalves<uint16_t>(bytes, count * SIZE / 2);
  if constexpr (SIZE >= 4) swapHalves<uint32_t>(bytes, count * SIZE / 4);
  if constexpr (SIZE >= 8) swapHalves<uint64_t>(bytes, count * SIZE / 8);
}

// Stored elements of type T (uint8_t, ..., int64_t, Half, float, double), their
// bytes in the other order when SWAPPED.
template <typename T, bool SWAPPED>
struct Stored {
  using Value = T;
  static constexpr bool swapped = SWAPPED;
};

// `count` pixels of Stored type S from `stored` into `out`, in one pass. The
// stored pixels may lie in the back part of the output itself, at byte
// (sizeof(int) - sizeof(T)) x count of `out`: every block of pixels is
// copied out before its place is written, and the pixels of later blocks lie
// beyond what a block writes. Whole blocks go through a loop without
// branches, which the compiler turns into vector instructions. Without a
// mask (MASKED false, `mask` unused) no pixel is marked.
template <typename S, bool MASKED = true>
void convertRun(const char* stored, const int8_t* __restrict mask, size_t count, int* out) {
  using T = typename S::Value;
  constexpr size_t BLOCK = 64;
  T values[BLOCK];
  size_t i = 0;
  for (; i + BLOCK <= count; i += BLOCK) {
    std::memcpy(values, stored + i * sizeof(T), sizeof values);
    if constexpr (S::swapped) reverseBytes<sizeof(T)>(reinterpret_cast<char*>(values), BLOCK);
    for (size_t j = 0; j < BLOCK; ++j) out[i + j] = hostValue<MASKED>(mask, i + j, values[j]);
  }
  const size_t rest = count - i;
  std::memcpy(values, stored + i * sizeof(T), rest * sizeof(T));
  if constexpr (S::swapped) reverseBytes<sizeof(T)>(reinterpret_cast<char*>(values), rest);
  for (size_t j = 0; j < rest; ++j) out[i + j] = hostValue<MASKED>(mask, i + j, values[j]);
}

// The conversion of unsigned little-endian pixels of `size` bytes (1, 2 or 4)
// in vector instructions, with a mask or without, of the version chosen for
// the CPU when the library was loaded (frame_conversion.cpp); null for other
// sizes and where there is none. It converts the first count - count %
// VECTOR_MULTIPLE of `count` pixels, at the same places as convertRun: the
// stored pixels may lie in the back part of the output.
using VectorRun = void (*)(const char* stored, const int8_t* mask, size_t count, int* out);
constexpr size_t VECTOR_MULTIPLE = 16;
VectorRun vectorRun(size_t size, bool masked);

// Calls `convert` with the Stored type of elements of `type` and returns
// true; returns false, calling nothing, for a type frames cannot hold (other
// classes, other sizes, a byte order that is neither little- nor big-endian).
template <typename Convert>
bool withStoredType(const ElementType& type, Convert&& convert) {
  if (type.order == ByteOrder::OTHER) return false;
  auto in = [&](auto value) {
    if (type.order == ByteOrder::BIG) {
      convert(Stored<decltype(value), true>());
    } else {
      convert(Stored<decltype(value), false>());
    }
    return true;
  };
  if (type.typeClass == H5DatatypeMsg::INTEGER) {
    switch (type.size) {
      case 1: return type.isSigned ? in(int8_t{}) : in(uint8_t{});
      case 2: return type.isSigned ? in(int16_t{}) : in(uint16_t{});
      case 4: return type.isSigned ? in(int32_t{}) : in(uint32_t{});
      case 8: return type.isSigned && in(int64_t{});
      default: return false;
    }
  }
  if (type.typeClass == H5DatatypeMsg::FLOAT) {
    switch (type.size) {
      case 2: return in(Half{});
      case 4: return in(float{});
      case 8: return in(double{});
      default: return false;
    }
  }
  return false;
}

// A decoder's runs of pixels of Stored type S, converted into the host's
// frame `out` with the frame's mask (none: null), in vector instructions
// where there is a vectorRun for S, the rest with convertRun. A run of up to one
// bitshuffle block of the default size (8 KiB) is placed in a scratch block
// of the sink's own, which stays in the first-level cache, so the host's
// frame is written once, by the conversion. A longer run (an LZ4 chunk is
// often one run for the whole frame) is placed in the back part of its own
// place in the frame and widened forward, so no buffer of the frame's size is
// needed; only elements wider than the host's pixels (doubles) take one.
template <typename S>
class FrameSink final : public ElementSink {
  using T = typename S::Value;

 public:
  FrameSink(int* out, const int8_t* mask) : out_(out), mask_(mask) {
    if constexpr (std::is_unsigned_v<T> && !S::swapped) vector_ = vectorRun(sizeof(T), mask != nullptr);
  }

  char* place(size_t first, size_t count) override {
    if (count * sizeof(T) <= sizeof(scratch_)) return scratch_;
    if constexpr (sizeof(T) > sizeof(int)) {
      wide_.resize(count * sizeof(T));
      return wide_.data();
    } else {
      return reinterpret_cast<char*>(out_ + first) + (sizeof(int) - sizeof(T)) * count;
    }
  }
  void put(size_t first, size_t count, const char* elements) override {
    const int8_t* mask = mask_ != nullptr ? mask_ + first : nullptr;
    int* out = out_ + first;
    if (vector_ != nullptr) {
      // The pixels left lie as convertRun expects them of a run of their own.
      const size_t done = count - count % VECTOR_MULTIPLE;
      vector_(elements, mask, done, out);
      elements += done * sizeof(T);
      if (mask != nullptr) mask += done;
      out += done;
      count -= done;
    }
    if (mask != nullptr) {
      convertRun<S>(elements, mask, count, out);
    } else {
      convertRun<S, false>(elements, nullptr, count, out);
    }
  }

 private:
  int* out_;
  const int8_t* mask_;
  VectorRun vector_ = nullptr;
  std::vector<char> wide_;  // before the scratch block, in the room its alignment leaves
  alignas(64) char scratch_[8192];
};

}  // namespace frame_conversion
