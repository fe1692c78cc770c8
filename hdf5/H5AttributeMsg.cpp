/*
 * Finds where the datatype, dataspace and data start once, on construction, so that the header's
 * accessors need only the stored offsets and sizes.
 */
#include "hdf5/H5AttributeMsg.h"

#include "util/Errors.h"

namespace {

// Rounds up: 13 gives 20 / 8 * 8 = 16, while 16 stays 16 and 0 stays 0.
size_t paddedTo8(size_t size) { return (size + 7) / 8 * 8; }

}  // namespace

H5AttributeMsg::H5AttributeMsg(const H5Object& obj) : H5Object(obj) {
  const int version = u8(0);
  if (version < 1 || version > 3) throw Damaged("attribute message version " + std::to_string(version));
  if (version > 1 && (u8(1) & 0x03) != 0) throw Unsupported("attribute with a shared datatype or dataspace");
  const size_t nameSize = u16(2);
  const size_t datatypeSize = u16(4);
  const size_t dataspaceSize = u16(6);
  const size_t nameOffset = version == 3 ? 9 : 8;
  if (version == 1) {
    // Each size is a 16-bit field, so these sums stay below 200000 and cannot wrap.
    datatypeOffset_ = nameOffset + paddedTo8(nameSize);
    dataspaceOffset_ = datatypeOffset_ + paddedTo8(datatypeSize);
    dataOffset_ = dataspaceOffset_ + paddedTo8(dataspaceSize);
  } else {
    datatypeOffset_ = nameOffset + nameSize;
    dataspaceOffset_ = datatypeOffset_ + datatypeSize;
    dataOffset_ = dataspaceOffset_ + dataspaceSize;
  }
  pointer(0, dataOffset_);  // the parts lie inside the message
}

std::string H5AttributeMsg::name() const {
  const size_t nameOffset = u8(0) == 3 ? 9 : 8;
  std::string name = readBytes(nameOffset, u16(2));
  // Cuts at the first zero; a name stored without one is kept whole.
  const size_t end = name.find('\0');
  return end == std::string::npos ? name : name.substr(0, end);
}
