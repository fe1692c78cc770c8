#pragma once
// The attribute message (header message type 12): a small named value kept in
// an object header, with its own datatype and dataspace.
//
//   offset 0  version (1, 2 or 3)   offset 1  flags (versions 2 and 3: bit 0 shared
//             datatype, bit 1 shared dataspace)
//   offset 2  name size (with its terminating zero)
//   offset 4  datatype size         offset 6  dataspace size
//   version 3: offset 8 the name's character set; the name follows at 9
//   version 1: name, datatype and dataspace each padded to a multiple of 8 from offset 8
//   version 2: name, datatype and dataspace unpadded from offset 8
//   then the data: one element of the datatype for each element of the dataspace

#include <cstdint>
#include <string>

#include "hdf5/H5Object.h"

class H5AttributeMsg : public H5Object {
 public:
  static constexpr uint16_t TYPE = 12;

  // Throws Damaged for a version other than 1, 2 or 3, Unsupported for a
  // shared datatype or dataspace (kept elsewhere in the file).
  explicit H5AttributeMsg(const H5Object& obj);

  // The name, without its terminating zero.
  std::string name() const;
  // The datatype message and the dataspace message, as stored in the attribute.
  H5Object datatype() const { return relative(datatypeOffset_).bounded(u16(4)); }
  H5Object dataspace() const { return relative(dataspaceOffset_).bounded(u16(6)); }
  // The first byte of the data, bounded by the message's end.
  H5Object data() const { return relative(dataOffset_); }

 private:
  size_t datatypeOffset_ = 0;
  size_t dataspaceOffset_ = 0;
  size_t dataOffset_ = 0;
};
