// bitUntranspose with AVX2: four 64-bit lanes, four sets of eight groups side
// by side. The library is built for baseline x86-64: everything below the
// target pragma (the algorithm's own copy for this file, see
// BitUntransposeWords.h) is compiled for AVX2, and BitUntranspose.cpp calls
// it only on CPUs that have it.

#include <immintrin.h>

// Every header that BitUntransposeWords.h includes, included here first, so
// that none of their inline functions is compiled for AVX2 (the linker could
// pick such a copy for the whole library).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "codec/BitUntransposeWords.h"

namespace {

struct Avx2 {
  static constexpr int LANES = 4;
  __m256i v;

  static Avx2 load(const char* bytes) { return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes))}; }
  static Avx2 broadcast(uint64_t value) { return {_mm256_set1_epi64x(static_cast<long long>(value))}; }
  // Lane l goes `laneStride` l bytes further.
  void store(char* bytes, size_t laneStride) const {
    const __m128i low = _mm256_castsi256_si128(v), high = _mm256_extracti128_si256(v, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes), low);
    _mm_storeh_pd(reinterpret_cast<double*>(bytes + laneStride), _mm_castsi128_pd(low));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + 2 * laneStride), high);
    _mm_storeh_pd(reinterpret_cast<double*>(bytes + 3 * laneStride), _mm_castsi128_pd(high));
  }
  Avx2 operator^(Avx2 other) const { return {_mm256_xor_si256(v, other.v)}; }
  Avx2 operator&(Avx2 other) const { return {_mm256_and_si256(v, other.v)}; }
  Avx2 operator>>(int shift) const { return {_mm256_srli_epi64(v, shift)}; }
  Avx2 operator<<(int shift) const { return {_mm256_slli_epi64(v, shift)}; }
};

}  // namespace

void bitUntransposeAvx2(const char* in, char* out, size_t elements, size_t elementSize) {
  words::untranspose<Avx2>(in, out, elements, elementSize);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
