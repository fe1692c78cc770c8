// bitUntranspose with SSE2, which every x86-64 CPU has: two 64-bit lanes,
// two sets of eight groups side by side.

#include <emmintrin.h>

#include "codec/BitUntransposeWords.h"

namespace {

struct Sse2 {
  static constexpr int LANES = 2;
  __m128i v;

  static Sse2 load(const char* bytes) { return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes))}; }
  static Sse2 broadcast(uint64_t value) { return {_mm_set1_epi64x(static_cast<long long>(value))}; }
  // Lane l goes `laneStride` l bytes further.
  void store(char* bytes, size_t laneStride) const {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes), v);
    _mm_storeh_pd(reinterpret_cast<double*>(bytes + laneStride), _mm_castsi128_pd(v));
  }
  Sse2 operator^(Sse2 other) const { return {_mm_xor_si128(v, other.v)}; }
  Sse2 operator&(Sse2 other) const { return {_mm_and_si128(v, other.v)}; }
  Sse2 operator>>(int shift) const { return {_mm_srli_epi64(v, shift)}; }
  Sse2 operator<<(int shift) const { return {_mm_slli_epi64(v, shift)}; }
};

}  // namespace

void bitUntransposeSse2(const char* in, char* out, size_t elements, size_t elementSize) {
  words::untranspose<Sse2>(in, out, elements, elementSize);
}
