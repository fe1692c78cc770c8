#pragma once
// Half-precision floating-point elements (IEEE 754 binary16).

#include <cstdint>

// An IEEE 754 half-precision number (1 sign, 5 exponent, 10 fraction bits),
// as stored.
struct Half {
  uint16_t bits;
};
// Every half-precision number is a single-precision one exactly: the
// exponent rebiased from 15 to 127 and the fraction widened, infinities and
// NaN kept as such, subnormal numbers made normal by the float subtraction.
inline float toFloat(Half h) {
  constexpr uint32_t EXPONENT = 0x7C00u << 13;  // in place in the float's bits
  uint32_t bits = (h.bits & 0x7FFFu) << 13;
  const uint32_t exponent = bits & EXPONENT;
  bits += (127 - 15) << 23;
  if (exponent == EXPONENT) bits += (128 - 16) << 23;  // infinity or NaN
  if (exponent == 0) bits += 1 << 23;
  union {
    uint32_t bits;
    float value;
  } number{bits};  // read as the other member, as GCC and Clang define it
  if (exponent == 0) number.value -= 6.103515625e-05f;  // 2^-14
  return (h.bits & 0x8000u) ? -number.value : number.value;
}
