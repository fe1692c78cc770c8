#pragma once
// The fill value messages: what elements never written read as.
//
// Fill value (header message type 5):
//   versions 1 and 2: version, space allocation time, fill value write time,
//     fill value defined (1 byte each); then the size (4) and the value,
//     which version 2 stores only when it is defined
//   version 3: version, flags (bit 5: a value is stored); with bit 5 the size
//     (4) and the value
// Old fill value (type 4): the size (4) and the value.
// Without a stored value, elements read as zero bytes.

#include <cstdint>
#include <string>

#include "hdf5/H5Object.h"

class H5FillValueMsg : public H5Object {
 public:
  static constexpr uint16_t OLD_TYPE = 4;
  static constexpr uint16_t TYPE = 5;

  // Decodes nothing yet: a dataset that never needs its fill value is not
  // refused for a message it cannot read.
  H5FillValueMsg(const H5Object& obj, uint16_t type) : H5Object(obj), type_(type) {}

  uint16_t type() const { return type_; }
  // The stored value's bytes, empty when none is stored; every byte lies
  // inside the file. Throws Damaged for a type-5 message of a
  // version other than 1, 2 or 3.
  std::string value() const;

 private:
  uint16_t type_;
};
