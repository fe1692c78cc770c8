// The conversion of unsigned pixels with SSE2, which every x86-64 CPU has:
// four 32-bit lanes.

#include <emmintrin.h>

#include "plugin/frame_conversion_vectors.h"

namespace {

struct Sse2 {
  static constexpr size_t INTS = 4;
  __m128i v;

  static Sse2 splat(int value) { return {_mm_set1_epi32(value)}; }
  template <typename U>
  static void widened(const char* bytes, Sse2& low, Sse2& high) {
    // Interleaving with zero widens unsigned values: the byte 0xAB becomes 0x00AB, then
    // 0x000000AB.
    const __m128i zero = _mm_setzero_si128();
    if constexpr (sizeof(U) == 1) {
      // Loads only the 8 bytes of this step, since a 16-byte load could read past the end of the
      // run.
      const __m128i words = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)), zero);
      low.v = _mm_unpacklo_epi16(words, zero);
      high.v = _mm_unpackhi_epi16(words, zero);
    } else if constexpr (sizeof(U) == 2) {
      const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
      low.v = _mm_unpacklo_epi16(words, zero);
      high.v = _mm_unpackhi_epi16(words, zero);
    } else {
      low.v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
      high.v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16));
    }
  }
  static void widenedMask(const int8_t* mask, Sse2& low, Sse2& high) {
    // Each byte at the top of its lane, shifted down with its sign.
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(mask));
    // Doubling twice fills the lane with the byte: -2 (0xFE) gives 0xFEFEFEFE, which the shift by
    // 24 turns into 0xFFFFFFFE, again -2.
    const __m128i words = _mm_unpacklo_epi8(bytes, bytes);
    low.v = _mm_srai_epi32(_mm_unpacklo_epi16(words, words), 24);
    high.v = _mm_srai_epi32(_mm_unpackhi_epi16(words, words), 24);
  }
  // Equal lanes become all ones, which hostValues uses both as the value -1 and as a bit mask.
  static Sse2 equal(Sse2 a, Sse2 b) { return {_mm_cmpeq_epi32(a.v, b.v)}; }
  void store(int* out) const { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v); }
  Sse2 operator|(Sse2 other) const { return {_mm_or_si128(v, other.v)}; }
  Sse2 operator&(Sse2 other) const { return {_mm_and_si128(v, other.v)}; }
  // The shift copies the sign bit, so by 31 it gives -1 for a lane with its highest bit set and 0
  // for others.
  Sse2 operator>>(int shift) const { return {_mm_srai_epi32(v, shift)}; }
};

}  // namespace

namespace frame_conversion {

// A step here is 2 x 4 = 8 pixels, which divides VECTOR_MULTIPLE (16), so a count cut to that
// multiple leaves no pixel unconverted.
VectorRun vectorRunSse2(size_t size, bool masked) {
  using vectors::convertUnsigned;
  switch (size) {
    case 1: return masked ? convertUnsigned<Sse2, uint8_t, true> : convertUnsigned<Sse2, uint8_t, false>;
    case 2: return masked ? convertUnsigned<Sse2, uint16_t, true> : convertUnsigned<Sse2, uint16_t, false>;
    case 4: return masked ? convertUnsigned<Sse2, uint32_t, true> : convertUnsigned<Sse2, uint32_t, false>;
    default: return nullptr;
  }
}

}  // namespace frame_conversion
