#pragma once
// The dataspace message (header message type 1): a dataset's rank, the current
// size of each dimension and, when present, the maximum sizes.
//
//   offset 0  version (1 or 2)     offset 1  rank     offset 2  flags (bit 0: maximum sizes present)
//   version 1: sizes from offset 8; version 2: sizes from offset 4
//   rank 8-byte current sizes, outermost first, then rank 8-byte maximum sizes

#include <cstdint>

#include "hdf5/H5Object.h"

class H5DataspaceMsg : public H5Object {
 public:
  static constexpr uint16_t TYPE = 1;
  // The maximum size of a dimension that can grow without bound.
  static constexpr uint64_t UNLIMITED = 0xFFFFFFFFFFFFFFFFull;

  // Throws Damaged for a version other than 1 or 2.
  explicit H5DataspaceMsg(const H5Object& obj);

  uint8_t version() const { return u8(0); }
  uint8_t rank() const { return u8(1); }
  bool maxDims() const { return (u8(2) & 0x01) != 0; }
  uint64_t dim(int i) const { return u64(sizesOffset_ + 8 * static_cast<size_t>(i)); }
  uint64_t maxDim(int i) const { return u64(sizesOffset_ + 8 * (rank() + static_cast<size_t>(i))); }

 private:
  size_t sizesOffset_;
};
