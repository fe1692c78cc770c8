// bitUntranspose with AVX2. The library is built for baseline x86-64: only
// the functions marked with the avx2 target use AVX2 instructions, and
// BitUntranspose.cpp calls them only on CPUs that have it.

#include <immintrin.h>

#include <algorithm>

#include "data/BitUntransposeBlock.h"
#include "data/BitUntransposeSse2.h"

namespace {

using namespace untranspose;

#define AVX2 __attribute__((target("avx2")))

// transposeBits16 on four 64-bit quarters.
AVX2 inline __m256i transposeBits32(__m256i x) {
  __m256i t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 7)), _mm256_set1_epi64x(0x00AA00AA00AA00AAll));
  x = _mm256_xor_si256(x, _mm256_xor_si256(t, _mm256_slli_epi64(t, 7)));
  t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 14)), _mm256_set1_epi64x(0x0000CCCC0000CCCCll));
  x = _mm256_xor_si256(x, _mm256_xor_si256(t, _mm256_slli_epi64(t, 14)));
  t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 28)), _mm256_set1_epi64x(0x00000000F0F0F0F0ll));
  return _mm256_xor_si256(x, _mm256_xor_si256(t, _mm256_slli_epi64(t, 28)));
}

// transposeBytes16 in each 16-byte half: m[p] holds columns 2 p and 2 p + 1
// in its low half and columns 16 + 2 p and 17 + 2 p in its high half.
AVX2 inline void transposeBytes32(const __m256i r[8], __m256i m[8]) {
  __m256i a[8];
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) {
    a[2 * i] = _mm256_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
    a[2 * i + 1] = _mm256_unpackhi_epi8(r[2 * i], r[2 * i + 1]);
  }
  __m256i b[8];
#pragma GCC unroll 8
  for (int i = 0; i < 2; ++i) {
    b[4 * i] = _mm256_unpacklo_epi16(a[4 * i], a[4 * i + 2]);
    b[4 * i + 1] = _mm256_unpackhi_epi16(a[4 * i], a[4 * i + 2]);
    b[4 * i + 2] = _mm256_unpacklo_epi16(a[4 * i + 1], a[4 * i + 3]);
    b[4 * i + 3] = _mm256_unpackhi_epi16(a[4 * i + 1], a[4 * i + 3]);
  }
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) {
    m[2 * i] = _mm256_unpacklo_epi32(b[i], b[i + 4]);
    m[2 * i + 1] = _mm256_unpackhi_epi32(b[i], b[i + 4]);
  }
}

// Thirty-two groups at a time, as planeSse2 does sixteen.
AVX2 void planeAvx2(const char* rows, size_t rowBytes, size_t groups, char* plane) {
  size_t g = 0;
  for (; g + 32 <= groups; g += 32) {
    __m256i r[8];
#pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) r[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + b * rowBytes + g));
    __m256i m[8];
    transposeBytes32(r, m);
#pragma GCC unroll 8
    for (int p = 0; p < 8; ++p) {
      const __m256i bytes = transposeBits32(m[p]);
      store128(plane + 8 * g + 16 * p, _mm256_castsi256_si128(bytes));
      store128(plane + 8 * g + 128 + 16 * p, _mm256_extracti128_si256(bytes, 1));
    }
  }
  planeGroups(rows, rowBytes, g, groups, plane);
}

}  // namespace

void bitUntransposeAvx2(const char* in, char* out, size_t elements, size_t elementSize) {
  untransposeBlock<planeAvx2, interleaveSse2>(in, out, elements, elementSize);
}
