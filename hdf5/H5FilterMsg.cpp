/*
 * Decodes a filter pipeline message once, at construction, into a list that the accessors then
 * read by index. The version byte picks one of two entry layouts. Each decoder walks the entries
 * with a running position, because an entry's length depends on its own counts.
 */
#include "hdf5/H5FilterMsg.h"

#include <stdexcept>
#include "util/Errors.h"

namespace {

// The filters HDF5 itself defines; version 2 entries store no name for them.
std::string predefinedFilterName(uint16_t id) {
  static const char* const names[] = {"N/A", "deflate", "shuffle", "fletcher32", "szip", "nbit", "scaleoffset"};
  // Ids 7 to 255 have no name here; the bound check keeps them from reading past the table.
  return id < sizeof(names) / sizeof(names[0]) ? names[id] : "undefined";
}

// The name stored in `bytes`, up to its first NUL.
std::string untilNul(const std::string& bytes) { return bytes.substr(0, bytes.find('\0')); }

}  // namespace

H5FilterMsg::H5FilterMsg(const H5Object& obj) : H5Object(obj) {
  switch (version()) {
    case 1:
      _initV1();
      break;
    case 2:
      _initV2();
      break;
    default:
      throw Unsupported("Filter Pipeline Message version " + std::to_string(version()) + " not supported.");
  }
}

void H5FilterMsg::_initV1() {
  size_t position = 8;
  for (int i = 0; i < nFilters(); ++i) {
    const uint16_t id = u16(position);
    const size_t nameLength = u16(position + 2);
    const size_t count = u16(position + 6);
    const size_t dataOffset = position + 8 + nameLength + nameLength % 8;
    filters_.push_back({id, untilNul(readBytes(position + 8, nameLength)), readClientData(dataOffset, count)});
    // An odd count is followed by 4 padding bytes: 3 values advance by 12 + 4 = 16.
    position = dataOffset + 4 * count + (count % 2 == 1 ? 4 : 0);
  }
}

void H5FilterMsg::_initV2() {
  size_t position = 2;
  for (int i = 0; i < nFilters(); ++i) {
    const uint16_t id = u16(position);
    // Without a name length the count sits at byte 4 and the values at byte 6, so one value makes
    // a 10-byte entry.
    if (id < 256) {
      const size_t count = u16(position + 4);
      filters_.push_back({id, predefinedFilterName(id), readClientData(position + 6, count)});
      position += 6 + 4 * count;
    } else {
      const size_t nameLength = u16(position + 2);
      const size_t count = u16(position + 6);
      filters_.push_back(
          {id, untilNul(readBytes(position + 8, nameLength)), readClientData(position + 8 + nameLength, count)});
      position += 8 + nameLength + 4 * count;
    }
  }
}

std::vector<int> H5FilterMsg::readClientData(size_t offset, size_t count) const {
  std::vector<int> values;
  values.reserve(count);
  // Stored values from 2^31 up come out negative.
  for (size_t i = 0; i < count; ++i) values.push_back(static_cast<int>(u32(offset + 4 * i)));
  return values;
}
