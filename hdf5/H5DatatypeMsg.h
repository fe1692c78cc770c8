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
};

inline ByteOrder H5DatatypeMsg::byteOrder() const {
  const int type = typeId();
  if ((type != INTEGER && type != FLOAT) || (type == INTEGER && dataSize() == 1)) return ByteOrder::LITTLE;
  const uint8_t bits = u8(1);
  const bool big = (bits & 0x01) != 0;
  if (type == FLOAT && (bits & 0x40) != 0) return ByteOrder::OTHER;
  return big ? ByteOrder::BIG : ByteOrder::LITTLE;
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
