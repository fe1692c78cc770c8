// Numbers of one stored type handed on as another, as the HDF5 library
// converts a virtual dataset's sources to its declared type: the edges the
// collections of the plugin tests do not all reach (the ends of 64-bit
// ranges, infinities, not a number, subnormal half-precision numbers).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "data/ElementConversion.h"

namespace {

// Hands one stored number at a time to ElementConversion and compares the bytes that come out with
// those expected, so byte order and width are checked along with the value. The constants describe
// the stored types by class, size in bytes, sign and byte order. A table row gives the input
// bytes, the two types and the output bytes; bytesOf makes the bytes and converted runs the
// conversion. A second test asks the static converts which pairs of types are taken at all,
// without converting anything.
const ElementType U8{H5DatatypeMsg::INTEGER, 1, false, ByteOrder::LITTLE};
const ElementType U16{H5DatatypeMsg::INTEGER, 2, false, ByteOrder::LITTLE};
const ElementType I16_BIG{H5DatatypeMsg::INTEGER, 2, true, ByteOrder::BIG};
const ElementType I32{H5DatatypeMsg::INTEGER, 4, true, ByteOrder::LITTLE};
const ElementType U32_BIG{H5DatatypeMsg::INTEGER, 4, false, ByteOrder::BIG};
const ElementType I64{H5DatatypeMsg::INTEGER, 8, true, ByteOrder::LITTLE};
const ElementType U64{H5DatatypeMsg::INTEGER, 8, false, ByteOrder::LITTLE};
const ElementType F16{H5DatatypeMsg::FLOAT, 2, true, ByteOrder::LITTLE};
const ElementType F32{H5DatatypeMsg::FLOAT, 4, true, ByteOrder::LITTLE};
const ElementType F64_BIG{H5DatatypeMsg::FLOAT, 8, true, ByteOrder::BIG};

// The bytes come out in the host's order, and `big` reverses them, so the result matches the
// declared byte orders on a little-endian host. For example uint32_t 0x80000000 becomes 00 00 00
// 80, and with `big` 80 00 00 00.
template <typename T>
std::string bytesOf(T value, bool big = false) {
  std::string bytes(sizeof value, '\0');
  std::memcpy(&bytes[0], &value, sizeof value);
  if (big) bytes.assign(bytes.rbegin(), bytes.rend());
  return bytes;
}

std::string converted(const std::string& in, const ElementType& from, const ElementType& to) {
  // The output starts as 0x5a bytes, not zeros, so that a conversion that leaves a byte unwritten
  // does not pass where 0 is expected.
  std::string out(to.size, '\x5a');
  ElementConversion(from, to).convert(in.data(), 1, &out[0]);
  return out;
}

TEST(ElementConversion, KeepsWhatFitsAndClipsTheRestAsTheLibraryDoes) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::string in;
    ElementType from, to;
    std::string out;
  };
  // Integers out of range go to the nearer end: -40000 into i16 gives -32768. Fractions are cut
  // before the range matters, so 255.9 still fits u8 as 255. 9223372036854774784 is 2^63 - 1024,
  // the largest double below 2^63, and must not be clipped. 16777217 is 2^24 + 1, halfway between
  // two floats, and goes to the even one. The half-precision 0x0001 is 2^-24, and 0x7BFF is 65504.
  const Case cases[] = {
      {"u16 all ones into i32: a value, not a mark", bytesOf<uint16_t>(65535), U16, I32, bytesOf<int32_t>(65535)},
      {"i32 below 0 into u16", bytesOf<int32_t>(-5), I32, U16, bytesOf<uint16_t>(0)},
      {"i32 above into u16", bytesOf<int32_t>(70000), I32, U16, bytesOf<uint16_t>(65535)},
      {"big-endian u32 of the high bit into i32", bytesOf<uint32_t>(0x80000000u, true), U32_BIG, I32,
       bytesOf<int32_t>(INT32_MAX)},
      {"i64 minimum into i32", bytesOf<int64_t>(INT64_MIN), I64, I32, bytesOf<int32_t>(INT32_MIN)},
      {"u64 maximum into i64", bytesOf<uint64_t>(UINT64_MAX), U64, I64, bytesOf<int64_t>(INT64_MAX)},
      {"i32 into big-endian i16", bytesOf<int32_t>(-40000), I32, I16_BIG, bytesOf<int16_t>(INT16_MIN, true)},
      {"f32 truncated toward 0", bytesOf<float>(-2.7f), F32, I32, bytesOf<int32_t>(-2)},
      {"f32 not a number", bytesOf<float>(static_cast<float>(nan)), F32, I32, bytesOf<int32_t>(0)},
      {"f32 infinity", bytesOf<float>(static_cast<float>(inf)), F32, U16, bytesOf<uint16_t>(65535)},
      {"f32 minus infinity", bytesOf<float>(static_cast<float>(-inf)), F32, I32, bytesOf<int32_t>(INT32_MIN)},
      {"big-endian f64 past u64", bytesOf<double>(1e30, true), F64_BIG, U64, bytesOf<uint64_t>(UINT64_MAX)},
      {"big-endian f64 just below 2^63 into i64", bytesOf<double>(9223372036854774784.0, true), F64_BIG, I64,
       bytesOf<int64_t>(9223372036854774784)},
      {"f64 into u8, 255.9", bytesOf<double>(255.9, true), F64_BIG, U8, bytesOf<uint8_t>(255)},
      {"big-endian f64 past f32", bytesOf<double>(1e300, true), F64_BIG, F32, bytesOf<float>(static_cast<float>(inf))},
      {"i64 into f32, rounded once", bytesOf<int64_t>(16777217), I64, F32, bytesOf<float>(16777216.0f)},
      {"f16 subnormal", bytesOf<uint16_t>(0x0001), F16, F32, bytesOf<float>(5.9604644775390625e-08f)},
      {"f16 largest", bytesOf<uint16_t>(0x7BFF), F16, I32, bytesOf<int32_t>(65504)},
      {"f16 minus infinity", bytesOf<uint16_t>(0xFC00), F16, I32, bytesOf<int32_t>(INT32_MIN)},
      {"f16 not a number", bytesOf<uint16_t>(0x7E00), F16, U16, bytesOf<uint16_t>(0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(converted(c.in, c.from, c.to), c.out) << c.what;
  }
}

TEST(ElementConversion, ConvertsNumbersOnlyAndWritesNoHalfPrecision) {
  // Three types that must be refused for different reasons: a class that is neither integer nor
  // float, a byte order that is neither little nor big, and an integer of 3 bytes. Half precision
  // is taken as a source, while U16 into F16 is refused.
  const ElementType bitfield{4, 2, false, ByteOrder::LITTLE};
  const ElementType vax{H5DatatypeMsg::FLOAT, 4, true, ByteOrder::OTHER};
  const ElementType i24{H5DatatypeMsg::INTEGER, 3, true, ByteOrder::LITTLE};
  EXPECT_TRUE(ElementConversion::converts(F16, I32));
  EXPECT_TRUE(ElementConversion::converts(U64, F64_BIG));
  EXPECT_FALSE(ElementConversion::converts(U16, F16));
  EXPECT_FALSE(ElementConversion::converts(bitfield, U16));
  EXPECT_FALSE(ElementConversion::converts(vax, F32));
  EXPECT_FALSE(ElementConversion::converts(i24, I32));
}

}  // namespace
