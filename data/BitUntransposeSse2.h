#pragma once
// SSE2 steps of bitUntranspose, shared by its SSE2 and AVX2 versions (the
// AVX2 one interleaves the byte planes 16 bytes at a time as well).

#include <emmintrin.h>

#include "data/BitUntransposeBlock.h"

namespace untranspose {

// The 8 x 8 bit transpose of each 64-bit half (see transposeBits).
inline __m128i transposeBits16(__m128i x) {
  __m128i t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 7)), _mm_set1_epi64x(0x00AA00AA00AA00AAll));
  x = _mm_xor_si128(x, _mm_xor_si128(t, _mm_slli_epi64(t, 7)));
  t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 14)), _mm_set1_epi64x(0x0000CCCC0000CCCCll));
  x = _mm_xor_si128(x, _mm_xor_si128(t, _mm_slli_epi64(t, 14)));
  t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 28)), _mm_set1_epi64x(0x00000000F0F0F0F0ll));
  return _mm_xor_si128(x, _mm_xor_si128(t, _mm_slli_epi64(t, 28)));
}

// Eight rows r[b] of 16 bytes to sixteen columns of 8 bytes, two to a
// register: m[p] holds byte 2 p of every row, then byte 2 p + 1.
inline void transposeBytes16(const __m128i r[8], __m128i m[8]) {
  __m128i a[8];
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) {
    a[2 * i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
    a[2 * i + 1] = _mm_unpackhi_epi8(r[2 * i], r[2 * i + 1]);
  }
  __m128i b[8];
#pragma GCC unroll 8
  for (int i = 0; i < 2; ++i) {
    b[4 * i] = _mm_unpacklo_epi16(a[4 * i], a[4 * i + 2]);
    b[4 * i + 1] = _mm_unpackhi_epi16(a[4 * i], a[4 * i + 2]);
    b[4 * i + 2] = _mm_unpacklo_epi16(a[4 * i + 1], a[4 * i + 3]);
    b[4 * i + 3] = _mm_unpackhi_epi16(a[4 * i + 1], a[4 * i + 3]);
  }
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) {
    m[2 * i] = _mm_unpacklo_epi32(b[i], b[i + 4]);
    m[2 * i + 1] = _mm_unpackhi_epi32(b[i], b[i + 4]);
  }
}

inline __m128i load128(const char* bytes) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)); }
inline void store128(char* bytes, __m128i value) { _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), value); }

// interleaveBytes for 2, 4 and 8-byte elements, 16 elements at a time.
inline void interleaveSse2(const char* planes, size_t elements, size_t elementSize, char* out) {
  size_t e = 0;
  if (elementSize == 2) {
    for (; e + 16 <= elements; e += 16) {
      const __m128i p0 = load128(planes + e), p1 = load128(planes + elements + e);
      store128(out + 2 * e, _mm_unpacklo_epi8(p0, p1));
      store128(out + 2 * e + 16, _mm_unpackhi_epi8(p0, p1));
    }
  } else if (elementSize == 4) {
    for (; e + 16 <= elements; e += 16) {
      const __m128i p0 = load128(planes + e), p1 = load128(planes + elements + e);
      const __m128i p2 = load128(planes + 2 * elements + e), p3 = load128(planes + 3 * elements + e);
      const __m128i lo01 = _mm_unpacklo_epi8(p0, p1), hi01 = _mm_unpackhi_epi8(p0, p1);
      const __m128i lo23 = _mm_unpacklo_epi8(p2, p3), hi23 = _mm_unpackhi_epi8(p2, p3);
      store128(out + 4 * e, _mm_unpacklo_epi16(lo01, lo23));
      store128(out + 4 * e + 16, _mm_unpackhi_epi16(lo01, lo23));
      store128(out + 4 * e + 32, _mm_unpacklo_epi16(hi01, hi23));
      store128(out + 4 * e + 48, _mm_unpackhi_epi16(hi01, hi23));
    }
  } else if (elementSize == 8) {
    for (; e + 16 <= elements; e += 16) {
      __m128i p[8];
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) p[k] = load128(planes + k * elements + e);
      __m128i q[8];
      transposeBytes16(p, q);  // q[i]: elements 2 i and 2 i + 1, whole
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) store128(out + 8 * e + 16 * i, q[i]);
    }
  }
  interleaveFrom(planes, elements, elementSize, out, e);  // what is left, and every other element size
}

}  // namespace untranspose
