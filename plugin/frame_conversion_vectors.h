#pragma once
// The conversion of unsigned little-endian pixels (1, 2 or 4 bytes) into the
// host's values (plugin/frame_conversion.h says which), written once over a
// vector of 32-bit lanes; each version's file provides its vector type and
// compiles its own copy for its CPU features (the AVX2 file with the avx2
// target). Everything here is in an unnamed namespace, so that no copy can
// stand in for another's at link time.
//
// A step's pixels (two vectors') are loaded, widened to 32 bits, given their
// values and stored before the next step's are loaded. So the stored pixels may lie
// anywhere before or in the back part of what they are written to, at byte
// (4 - size) x count of the output: the output written up to pixel i ends at
// byte 4 i, where the pixels still to load begin at (4 - size) x count +
// size x i or later.
//
// A vector type V has INTS lanes and, for U of 1, 2 or 4 bytes,
//   widened<U>(bytes, low, high)  2 INTS stored values of U at `bytes`, each
//                                 in a lane: the first INTS in `low`
//   widenedMask(mask, low, high)  2 INTS mask values at `mask`, sign-extended
//   store(out)                    its lanes at `out`
// and the lanes' operations below. Two vectors at a time, so that each load
// of stored values and of mask values fills both.

#include <cstddef>
#include <cstdint>

namespace {
namespace vectors {

// A stored value of all ones (1 and 2 bytes) or with the highest bit set (4
// bytes) becomes -1, as does any lane whose mask value is not 0 take that.
template <typename V, typename U, bool MASKED>
inline V hostValues(V value, V marks) {
  if constexpr (sizeof(U) == 4) {
    value = value | (value >> 31);
  } else {
    value = value | V::equal(value, V::splat(static_cast<int>(U(~U(0)))));
  }
  if constexpr (MASKED) value = (value & V::equal(marks, V::splat(0))) | marks;
  return value;
}

template <typename V, typename U, bool MASKED>
void convertUnsigned(const char* stored, const int8_t* mask, size_t count, int* out) {
  constexpr size_t STEP = 2 * V::INTS;
  for (size_t i = 0; i + STEP <= count; i += STEP) {
    V low, high, lowMarks{}, highMarks{};
    V::template widened<U>(stored + i * sizeof(U), low, high);
    if constexpr (MASKED) V::widenedMask(mask + i, lowMarks, highMarks);
    hostValues<V, U, MASKED>(low, lowMarks).store(out + i);
    hostValues<V, U, MASKED>(high, highMarks).store(out + i + V::INTS);
  }
}

}  // namespace vectors
}  // namespace

namespace frame_conversion {

// Each version's conversions of unsigned pixels of `size` bytes (1, 2 or 4;
// null for any other), with a mask or without (`mask` unused): each converts
// the first count - count % VECTOR_MULTIPLE pixels (frame_conversion.h).
using VectorRun = void (*)(const char* stored, const int8_t* mask, size_t count, int* out);
VectorRun vectorRunSse2(size_t size, bool masked);
VectorRun vectorRunAvx2(size_t size, bool masked);

}  // namespace frame_conversion
