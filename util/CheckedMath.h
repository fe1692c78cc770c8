#pragma once
// Arithmetic on counts and sizes read from a file. A corrupt file can hold
// values whose products or sums do not fit 64 bits; such a result is refused
// instead of wrapping round to a plausible small number.

#include <cstdint>
#include <stdexcept>
#include "util/Errors.h"

inline uint64_t checkedMul(uint64_t a, uint64_t b) {
  uint64_t result;
  if (__builtin_mul_overflow(a, b, &result)) throw Damaged("size in file structure overflows");
  return result;
}

inline uint64_t checkedAdd(uint64_t a, uint64_t b) {
  uint64_t result;
  if (__builtin_add_overflow(a, b, &result)) throw Damaged("size in file structure overflows");
  return result;
}

// Whether `count` elements from `start` lie inside an extent of `extent`,
// however large the numbers: `start + count` is never formed, so a start near
// 2^64 cannot wrap round to a small end.
inline bool liesWithin(uint64_t start, uint64_t count, uint64_t extent) {
  return start <= extent && count <= extent - start;
}
