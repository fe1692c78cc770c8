#pragma once
// The datatype message (header message type 3), as far as a reader of raw
// integers needs it:
//
//   offset 0  class (bits 0-3) and version (bits 4-7)
//   offset 1  class bit field; for fixed-point integers (class 0) bit 3 is the sign
//   offset 4  size of one element in bytes

#include <cstdint>

#include "hdf5/H5Object.h"

class H5DatatypeMsg : public H5Object {
 public:
  explicit H5DatatypeMsg(const H5Object& obj) : H5Object(obj) {}

  // The datatype class: 0 fixed-point integer, 1 floating point, ...
  int typeId() const { return u8(0) & 0x0F; }
  // The element size: the bytes of one value of the type.
  uint32_t dataSize() const { return u32(4); }
  // Every class but the fixed-point integers counts as signed.
  bool isSigned() const { return typeId() != 0 || (u8(1) & 0x08) != 0; }
};
