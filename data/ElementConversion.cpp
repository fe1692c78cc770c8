#include "data/ElementConversion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "util/HalfFloat.h"

namespace {

bool isNumber(const ElementType& type, bool written) {
  if (type.order == ByteOrder::OTHER) return false;
  if (type.typeClass == H5DatatypeMsg::INTEGER) {
    return type.size == 1 || type.size == 2 || type.size == 4 || type.size == 8;
  }
  if (type.typeClass == H5DatatypeMsg::FLOAT) return type.size == 4 || type.size == 8 || (type.size == 2 && !written);
  return false;
}

// One element's value, as read: an integer (signed or not) or a real number.
struct Value {
  enum Kind { SIGNED, UNSIGNED, REAL } kind;
  int64_t s = 0;
  uint64_t u = 0;
  double real = 0;
};

// The element at `bytes` as a little-endian unsigned number of `size` bytes.
uint64_t bitsOf(const char* bytes, size_t size, bool big) {
  unsigned char b[8] = {};
  std::memcpy(b, bytes, size);
  if (big) std::reverse(b, b + size);
  uint64_t bits = 0;
  for (size_t k = 0; k < size; ++k) bits |= uint64_t{b[k]} << (8 * k);
  return bits;
}

void putBits(uint64_t bits, size_t size, bool big, char* out) {
  unsigned char b[8];
  for (size_t k = 0; k < size; ++k) b[k] = static_cast<unsigned char>(bits >> (8 * k));
  if (big) std::reverse(b, b + size);
  std::memcpy(out, b, size);
}

// One element as a value: a half-precision one widened to a float, every
// other as the datatype reads it (isNumber() holds for its type).
Value read(const char* bytes, const ElementType& type) {
  if (type.typeClass == H5DatatypeMsg::FLOAT && type.size == 2) {
    const auto bits = static_cast<uint16_t>(bitsOf(bytes, 2, type.order == ByteOrder::BIG));
    return {Value::REAL, 0, 0, toFloat(Half{bits})};
  }
  const StoredNumber number = *StoredNumber::read(type, bytes);
  if (!number.integer) return {Value::REAL, 0, 0, number.value};
  if (number.negative) return {Value::SIGNED, static_cast<int64_t>(0 - number.magnitude), 0, 0};
  if (type.isSigned) return {Value::SIGNED, static_cast<int64_t>(number.magnitude), 0, 0};
  return {Value::UNSIGNED, 0, number.magnitude, 0};
}

// The bits of `value` in an integer type of `size` bytes, clipped to its range.
uint64_t integerBits(const Value& value, size_t size, bool isSigned) {
  const unsigned bits = static_cast<unsigned>(8 * size);
  const int64_t low = isSigned ? (bits == 64 ? INT64_MIN : -(int64_t{1} << (bits - 1))) : 0;
  const uint64_t high = isSigned ? (uint64_t{1} << (bits - 1)) - 1 : (bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1);
  switch (value.kind) {
    case Value::UNSIGNED:
      return std::min(value.u, high);
    case Value::SIGNED:
      if (value.s < low) return static_cast<uint64_t>(low);
      if (value.s >= 0 && static_cast<uint64_t>(value.s) > high) return high;
      return static_cast<uint64_t>(value.s);
    case Value::REAL:
    default: {
      const double real = value.real;
      if (std::isnan(real)) return 0;
      // high + 1 and low are powers of two (or 0), exact as doubles; so is
      // high itself below 64 bits.
      if (real >= std::ldexp(1.0, static_cast<int>(isSigned ? bits - 1 : bits))) return high;
      if (real <= static_cast<double>(low)) return static_cast<uint64_t>(low);
      const double truncated = std::trunc(real);
      return truncated < 0 ? static_cast<uint64_t>(static_cast<int64_t>(truncated))
                           : static_cast<uint64_t>(truncated);
    }
  }
}

double realOf(const Value& value) {
  switch (value.kind) {
    case Value::UNSIGNED: return static_cast<double>(value.u);
    case Value::SIGNED: return static_cast<double>(value.s);
    case Value::REAL:
    default: return value.real;
  }
}

}  // namespace

bool ElementConversion::converts(const ElementType& from, const ElementType& to) {
  return isNumber(from, false) && isNumber(to, true);
}

void ElementConversion::convert(const char* in, size_t count, char* out) const {
  const bool big = to_.order == ByteOrder::BIG;
  for (size_t i = 0; i < count; ++i) {
    const Value value = read(in + i * from_.size, from_);
    char* at = out + i * to_.size;
    if (to_.typeClass == H5DatatypeMsg::INTEGER) {
      putBits(integerBits(value, to_.size, to_.isSigned), to_.size, big, at);
    } else if (to_.size == 4) {
      // An integer goes to single precision in one rounding, not through a double.
      const float f = value.kind == Value::UNSIGNED ? static_cast<float>(value.u)
                      : value.kind == Value::SIGNED ? static_cast<float>(value.s)
                                                    : static_cast<float>(value.real);
      uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      putBits(bits, 4, big, at);
    } else {
      const double d = realOf(value);
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      putBits(bits, 8, big, at);
    }
  }
}

char* ConvertingSink::place(size_t /*first*/, size_t count) {
  if (in_.size() < count * fromSize_) in_.resize(count * fromSize_);
  return in_.data();
}

void ConvertingSink::put(size_t first, size_t count, const char* elements) {
  if (out_bytes_.size() < count * toSize_) out_bytes_.resize(count * toSize_);
  conversion_.convert(elements, count, out_bytes_.data());
  out_.put(first, count, out_bytes_.data());
}
