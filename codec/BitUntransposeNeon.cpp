// bitUntranspose with the Advanced SIMD (NEON) instructions, which every
// AArch64 CPU has: two 64-bit lanes, two sets of eight groups side by side.

#include <arm_neon.h>

#include "codec/BitUntransposeWords.h"

namespace {

struct Neon {
  static constexpr int LANES = 2;
  uint64x2_t v;

  static Neon load(const char* bytes) { return {vreinterpretq_u64_u8(vld1q_u8(reinterpret_cast<const uint8_t*>(bytes)))}; }
  static Neon broadcast(uint64_t value) { return {vdupq_n_u64(value)}; }
  // Lane l goes `laneStride` l bytes further.
  void store(char* bytes, size_t laneStride) const {
    vst1_u8(reinterpret_cast<uint8_t*>(bytes), vreinterpret_u8_u64(vget_low_u64(v)));
    vst1_u8(reinterpret_cast<uint8_t*>(bytes + laneStride), vreinterpret_u8_u64(vget_high_u64(v)));
  }
  Neon operator^(Neon other) const { return {veorq_u64(v, other.v)}; }
  Neon operator&(Neon other) const { return {vandq_u64(v, other.v)}; }
  // NEON shifts by a count in a register to the left, and by a negative one
  // to the right.
  Neon operator>>(int shift) const { return {vshlq_u64(v, vdupq_n_s64(-shift))}; }
  Neon operator<<(int shift) const { return {vshlq_u64(v, vdupq_n_s64(shift))}; }
};

}  // namespace

void bitUntransposeNeon(const char* in, char* out, size_t elements, size_t elementSize) {
  words::untranspose<Neon>(in, out, elements, elementSize);
}
