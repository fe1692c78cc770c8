#pragma once
// The filter pipeline message (header message type 11): the filters a chunk
// went through when it was written, in the order they were applied.
//
//   offset 0  version (1 or 2)     offset 1  number of filters
//   the filter entries from offset 8 (version 1) or 2 (version 2)
//
// Version 1 entry: id (2), name length L (2), flags (2), client data count C
// (2), name (L bytes, NUL-padded to a multiple of 8), C 4-byte values, and 4
// bytes of padding when C is odd. Version 2 entry: id (2), then for ids of 256
// and above a name length L (2), flags (2), C (2), the name (L bytes, with its
// NUL) and C 4-byte values; ids below 256 have neither name length nor name.

#include <cstdint>
#include <string>
#include <vector>

#include "hdf5/H5Object.h"

struct FilterDescription {
  uint16_t id;
  std::string name;
  std::vector<int> clientData;
};

class H5FilterMsg : public H5Object {
 public:
  static constexpr uint16_t TYPE = 11;
  static constexpr uint16_t LZ4 = 32004;
  static constexpr uint16_t BITSHUFFLE = 32008;

  // Decodes every entry; throws Damaged for a version other than 1
  // or 2.
  explicit H5FilterMsg(const H5Object& obj);

  uint8_t version() const { return u8(0); }
  uint8_t nFilters() const { return u8(1); }
  // Entry i; NotFound for an index outside the decoded entries.
  uint16_t filterId(int i) const { return entry(i).id; }
  std::string filterName(int i) const { return entry(i).name; }
  std::vector<int> clientData(int i) const { return entry(i).clientData; }

 private:
  const FilterDescription& entry(int i) const { return filters_.at(static_cast<size_t>(i)); }
  void _initV1();
  void _initV2();
  // The C client data values that start `offset` bytes after the view.
  std::vector<int> readClientData(size_t offset, size_t count) const;

  std::vector<FilterDescription> filters_;
};
