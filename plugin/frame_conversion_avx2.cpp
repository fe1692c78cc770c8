// The conversion of unsigned pixels with AVX2: eight 32-bit lanes. The
// library is built for baseline x86-64: everything below the target pragma
// (the conversion's own copy for this file, see frame_conversion_vectors.h)
// is compiled for AVX2, and frame_conversion.cpp chooses it only on CPUs that
// have it.

#include <immintrin.h>

// Every header that frame_conversion_vectors.h includes, included here
// first, so that none of their inline functions is compiled for AVX2.
#include <cstddef>
#include <cstdint>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "plugin/frame_conversion_vectors.h"

namespace {

struct Avx2 {
  static constexpr size_t INTS = 8;
  __m256i v;

  static Avx2 splat(int value) { return {_mm256_set1_epi32(value)}; }
  template <typename U>
  static void widened(const char* bytes, Avx2& low, Avx2& high) {
    if constexpr (sizeof(U) == 1) {
      const __m128i all = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
      low.v = _mm256_cvtepu8_epi32(all);
      high.v = _mm256_cvtepu8_epi32(_mm_srli_si128(all, 8));
    } else if constexpr (sizeof(U) == 2) {
      const __m256i all = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
      low.v = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(all));
      high.v = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(all, 1));
    } else {
      low.v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
      high.v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32));
    }
  }
  static void widenedMask(const int8_t* mask, Avx2& low, Avx2& high) {
    const __m128i all = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask));
    low.v = _mm256_cvtepi8_epi32(all);
    high.v = _mm256_cvtepi8_epi32(_mm_srli_si128(all, 8));
  }
  static Avx2 equal(Avx2 a, Avx2 b) { return {_mm256_cmpeq_epi32(a.v, b.v)}; }
  void store(int* out) const { _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v); }
  Avx2 operator|(Avx2 other) const { return {_mm256_or_si256(v, other.v)}; }
  Avx2 operator&(Avx2 other) const { return {_mm256_and_si256(v, other.v)}; }
  Avx2 operator>>(int shift) const { return {_mm256_srai_epi32(v, shift)}; }
};

}  // namespace

namespace frame_conversion {

VectorRun vectorRunAvx2(size_t size, bool masked) {
  using vectors::convertUnsigned;
  switch (size) {
    case 1: return masked ? convertUnsigned<Avx2, uint8_t, true> : convertUnsigned<Avx2, uint8_t, false>;
    case 2: return masked ? convertUnsigned<Avx2, uint16_t, true> : convertUnsigned<Avx2, uint16_t, false>;
    case 4: return masked ? convertUnsigned<Avx2, uint32_t, true> : convertUnsigned<Avx2, uint32_t, false>;
    default: return nullptr;
  }
}

}  // namespace frame_conversion

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
