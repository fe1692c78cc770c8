#pragma once
// The conversion of unsigned little-endian pixels (1, 2 or 4 bytes) into the
// host's values (plugin/frame_conversion.h says which), written once over a
// vector of 32-bit lanes; each version's file provides its vector type and
// compiles its own copy for its CPU features (the AVX2 file with the avx2
// target). Everything here is in an unnamed namespace, so that no copy can
// stand in for another's at link time.
//
// A vector's pixels are loaded, widened to 32 bits, given their values and
// stored before the next vector's are loaded. So the stored pixels may lie
// anywhere before or in the back part of what they are written to, at byte
// (4 - size) x count of the output: the output written up to pixel i ends at
// byte 4 i, where the pixels still to load begin at (4 - size) x count +
// size x i or later.
//
// A vector type V has INTS lanes and, for U of 1, 2 or 4 bytes,
//   widened<U>(bytes)  INTS stored values of U at `bytes`, each in a lane
//   widenedMask(mask)  INTS mask values at `mask`, sign-extended
//   store(out)         its lanes at `out`
// and the lanes' operations below.

#include <cstddef>
#include <cstdint>

namespace {
namespace vectors {

// A stored value of all ones (1 and 2 bytes) or with the highest bit set (4
// bytes) becomes -1, as does any lane whose mask value is not 0 take that.
template <typename V, typename U, bool MASKED>
void convertUnsigned(const char* stored, const int8_t* mask, size_t count, int* out) {
  const V zero = V::splat(0);
  const V allOnes = V::splat(sizeof(U) == 4 ? 0 : static_cast<int>(U(~U(0))));
  for (size_t i = 0; i + V::INTS <= count; i += V::INTS) {
    V value = V::template widened<U>(stored + i * sizeof(U));
    if constexpr (sizeof(U) == 4) {
      value = value | (value >> 31);
    } else {
      value = value | V::equal(value, allOnes);
    }
    if constexpr (MASKED) {
      const V marks = V::widenedMask(mask + i);
      value = (value & V::equal(marks, zero)) | marks;
    }
    value.store(out + i);
  }
}

}  // namespace vectors
}  // namespace

namespace frame_conversion {

// Each version's conversions of unsigned pixels of `size` bytes (1, 2 or 4;
// null for any other), with a mask or without (`mask` unused): each converts
// the first count - count % VECTOR_MULTIPLE pixels.
using VectorRun = void (*)(const char* stored, const int8_t* mask, size_t count, int* out);
VectorRun vectorRunSse2(size_t size, bool masked);
VectorRun vectorRunAvx2(size_t size, bool masked);

}  // namespace frame_conversion
