#pragma once
// The fixed array chunk index (chunk indexing type 3): one element per chunk
// of a dataset that cannot grow, in the chunks' linear order.
//
// Header ("FAHD"):
//   offset 6  element size          offset 7  page bits (a page holds 2^bits elements)
//   offset 8  number of elements n  offset 16 address of the data block
//   offset 24 checksum
// Data block ("FADB"): signature, version, client id and header address take
// bytes 0-13. Up to one page of elements follows directly, then the checksum.
// More than one page: a bitmap of the pages written (one bit per page, the
// most significant bit first) at 14, the block's checksum, then the pages,
// each its elements followed by a checksum of them.
//
// Every checksum is verified before what it covers is read: the header's and
// the data block's when their views are made, a page's when an element is
// read from it.

#include <cstdint>

#include "hdf5/H5ChunkElement.h"
#include "hdf5/H5Object.h"

class H5FixedArrayDataBlock : public H5Object {
 public:
  H5FixedArrayDataBlock() = default;
  // Throws H5ChecksumMismatch when the block's checksum does not match.
  H5FixedArrayDataBlock(const H5Object& obj, uint64_t elementSize, uint64_t numElements, uint64_t pageElements);

  // The element of chunk i. Throws NotFound for an index outside
  // 0..n-1 and for an element on a page never written.
  H5ChunkElement element(uint64_t i) const;

 private:
  uint64_t elementSize_ = 0;
  uint64_t numElements_ = 0;
  uint64_t pageElements_ = 0;
  uint64_t numPages_ = 0;    // 0 when not paged
  uint64_t bitmapSize_ = 0;  // 0 when not paged
};

class H5FixedArrayHeader : public H5Object {
 public:
  // Builds the data block view; throws NotFound when the data block
  // address is undefined or outside the file, Damaged for an
  // element size no chunk index uses.
  explicit H5FixedArrayHeader(const H5Object& obj);

  uint64_t numElements() const { return u64(8); }
  H5ChunkElement element(uint64_t i) const { return dataBlock_.element(i); }

 private:
  void initDataBlock();

  H5FixedArrayDataBlock dataBlock_;
};
