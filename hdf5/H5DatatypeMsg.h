#pragma once
// The datatype message (header message type 3), as far as a reader of
// numbers needs it:
//
//   offset 0  class (bits 0-3) and version (bits 4-7)
//   offset 1  class bit field: for fixed-point integers (class 0) bit 0 is
//             the byte order (set: big-endian) and bit 3 the sign; for
//             floating-point numbers (class 1) bits 0 and 6 together are the
//             byte order (00 little-endian, 01 big-endian, 11 VAX order)
//   offset 4  size of one element in bytes

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "hdf5/H5Object.h"

// The order of the bytes of an element. OTHER is VAX order (or the
// floating-point combination the format reserves): no reader here takes it.
enum class ByteOrder { LITTLE, BIG, OTHER };

// What a dataset's elements are, as far as they are read as numbers: two
// datasets whose elements differ in any of this hold different numbers in
// the same bytes.
struct ElementType {
  int typeClass = -1;  // the datatype class (H5DatatypeMsg::INTEGER, ...); -1 without a datatype
  size_t size = 0;     // bytes of one element
  bool isSigned = false;
  ByteOrder order = ByteOrder::LITTLE;

  bool operator==(const ElementType& other) const {
    return typeClass == other.typeClass && size == other.size && isSigned == other.isSigned &&
           order == other.order;
  }
  bool operator!=(const ElementType& other) const { return !(*this == other); }
  // "2-byte unsigned integers, big-endian", "4-byte floating-point numbers", "elements of class 6 of 8 bytes".
  std::string text() const;
};

// One number as stored, read from its bytes: the one reader of numbers for
// the header, the geometry and the command.
struct StoredNumber {
  bool integer = false;    // stored as a fixed-point integer
  bool negative = false;   // a signed integer below 0
  uint64_t magnitude = 0;  // an integer's absolute value
  double value = 0;        // the number (an integer: exact up to 2^53)

  // The number of `type` at `bytes` (type.size of them): an integer of 1 to
  // 8 bytes or a floating-point number of 4 or 8, little- or big-endian;
  // nothing for any other type.
  static std::optional<StoredNumber> read(const ElementType& type, const char* bytes);
};

class H5DatatypeMsg : public H5Object {
 public:
  static constexpr uint16_t TYPE = 3;
  static constexpr int INTEGER = 0;      // fixed-point numbers
  static constexpr int FLOAT = 1;        // floating-point numbers
  static constexpr int ENUMERATION = 8;  // named values of a base type, from offset 8

  explicit H5DatatypeMsg(const H5Object& obj) : H5Object(obj) {}

  // The datatype class: 0 fixed-point integer, 1 floating point, ...
  int typeId() const { return u8(0) & 0x0F; }
  // The element size: the bytes of one value of the type.
  uint32_t dataSize() const { return u32(4); }
  // Every class but the fixed-point integers counts as signed.
  bool isSigned() const { return typeId() != INTEGER || (u8(1) & 0x08) != 0; }
  // The byte order of an integer or floating-point element. A one-byte
  // integer, and an element of any other class, is LITTLE: its order is not
  // read.
  ByteOrder byteOrder() const;
  // The class, size, sign and byte order together.
  ElementType elementType() const { return {typeId(), dataSize(), isSigned(), byteOrder()}; }
};

inline ByteOrder H5DatatypeMsg::byteOrder() const {
  const int type = typeId();
  if ((type != INTEGER && type != FLOAT) || (type == INTEGER && dataSize() == 1)) return ByteOrder::LITTLE;
  const uint8_t bits = u8(1);
  const bool big = (bits & 0x01) != 0;
  if (type == FLOAT && (bits & 0x40) != 0) return ByteOrder::OTHER;
  return big ? ByteOrder::BIG : ByteOrder::LITTLE;
}

inline std::optional<StoredNumber> StoredNumber::read(const ElementType& type, const char* bytes) {
  const bool integer = type.typeClass == H5DatatypeMsg::INTEGER && type.size >= 1 && type.size <= 8;
  const bool floating = type.typeClass == H5DatatypeMsg::FLOAT && (type.size == 4 || type.size == 8);
  if ((!integer && !floating) || type.order == ByteOrder::OTHER) return std::nullopt;
  uint64_t bits = 0;
  for (size_t i = 0; i < type.size; ++i) {
    const auto byte = static_cast<uint8_t>(bytes[type.order == ByteOrder::BIG ? i : type.size - 1 - i]);
    bits = bits << 8 | byte;
  }
  StoredNumber number;
  number.integer = integer;
  if (floating) {
    if (type.size == 4) {
      float single;
      const auto narrow = static_cast<uint32_t>(bits);
      std::memcpy(&single, &narrow, sizeof single);
      number.value = single;
    } else {
      std::memcpy(&number.value, &bits, sizeof number.value);
    }
    return number;
  }
  const unsigned unused = static_cast<unsigned>(64 - 8 * type.size);
  if (type.isSigned && static_cast<int64_t>(bits << unused) < 0) {
    const int64_t signedValue = static_cast<int64_t>(bits << unused) >> unused;
    number.negative = true;
    number.magnitude = 0 - static_cast<uint64_t>(signedValue);
    number.value = static_cast<double>(signedValue);
  } else {
    number.magnitude = bits;
    number.value = static_cast<double>(bits);
  }
  return number;
}

inline std::string ElementType::text() const {
  const std::string bytes = std::to_string(size) + "-byte ";
  std::string kind;
  if (typeClass == H5DatatypeMsg::INTEGER) {
    kind = bytes + (isSigned ? "signed" : "unsigned") + " integers";
  } else if (typeClass == H5DatatypeMsg::FLOAT) {
    kind = bytes + "floating-point numbers";
  } else {
    return "elements of class " + std::to_string(typeClass) + " of " + std::to_string(size) + " bytes";
  }
  if (order == ByteOrder::BIG) return kind + ", big-endian";
  if (order == ByteOrder::OTHER) return kind + ", in neither little- nor big-endian order";
  return kind;
}
