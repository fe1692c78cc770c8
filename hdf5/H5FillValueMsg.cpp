/*
 * Returns the raw bytes of a fill value, or an empty string when the message says none is stored.
 */
#include "hdf5/H5FillValueMsg.h"

#include <stdexcept>
#include "util/Errors.h"

namespace {

constexpr uint8_t VALUE_STORED = 0x20;  // version 3 flag

}  // namespace

std::string H5FillValueMsg::value() const {
  // Messages of another type have no version byte and begin with the size.
  size_t sizeOffset = 0;
  if (type_ == TYPE) {
    switch (u8(0)) {
      case 1:  // the size is always stored; a size of 0 means none
        sizeOffset = 4;
        break;
      case 2:
        if (u8(3) == 0) return "";
        sizeOffset = 4;
        break;
      case 3:
        if ((u8(1) & VALUE_STORED) == 0) return "";
        sizeOffset = 2;
        break;
      default:
        throw Unsupported("Fill Value Message version " + std::to_string(u8(0)) + " not supported.");
    }
  }
  // The value follows its 4-byte size, so in version 3 it starts at 6.
  return readBytes(sizeOffset + 4, u32(sizeOffset));
}
