#pragma once
// The extensible array chunk index (chunk indexing type 4): one element per
// chunk of a dataset that grows along one dimension, in the chunks' linear
// order.
//
// The header ("EAHD") holds the array's parameters and the address of the
// index block ("EAIB"). The index block holds the first I elements, then the
// addresses of the data blocks ("EADB") of the first K levels, then one
// secondary block ("EASB") address for every later level. A secondary block
// holds the addresses of its level's data blocks and, when those are split
// into pages, a bitmap of the pages written. Data blocks hold the elements.
//
// Header fields (offsets from its first byte):
//   6  element size E                     7  bits of the maximum number of elements B
//   8  elements in the index block I      9  minimum elements in a data block m
//   10 minimum data block addresses in a secondary block p
//   11 bits of the elements in a data block page P
//   60 address of the index block         68 checksum
// Index, secondary and data blocks start with a signature, version, client id
// and the header address (14 bytes); secondary and data blocks add their block
// offset in ceil(B / 8) bytes. Each ends in a checksum of all its bytes before
// it; a data block split into pages has one after its prefix and one after
// each page's elements instead. Every block's view is bounded by its size and
// every checksum verified before what it covers is read (H5ChecksumMismatch).

#include <cstdint>

#include "hdf5/H5ChunkElement.h"
#include "hdf5/H5Object.h"

class H5ExtensibleArrayIndexBlock : public H5Object {
 public:
  H5ExtensibleArrayIndexBlock() = default;
  // The block holds `numElements` elements, then `dataBlockSlots` data block
  // and `secondaryBlockSlots` secondary block addresses.
  H5ExtensibleArrayIndexBlock(const H5Object& obj, uint64_t elementSize, uint64_t numElements, uint64_t dataBlockSlots,
                              uint64_t secondaryBlockSlots);

  // Element i, for i below the block's number of elements.
  H5ChunkElement element(uint64_t i) const;
  // The address in data block slot `slot` (below the number of slots).
  uint64_t dataBlockAddress(uint64_t slot) const;
  // The address in secondary block slot `slot`.
  uint64_t secondaryBlockAddress(uint64_t slot) const;

 private:
  uint64_t elementSize_ = 0;
  uint64_t numElements_ = 0;
  uint64_t dataBlockSlots_ = 0;
};

class H5ExtensibleArraySecondaryBlock : public H5Object {
 public:
  // `prefixSize` bytes precede the page bitmap of `bitmapSize` bytes (0 when
  // the level's data blocks are not paged); the addresses of the level's
  // `dataBlocks` data blocks follow.
  H5ExtensibleArraySecondaryBlock(const H5Object& obj, uint64_t prefixSize, uint64_t bitmapSize, uint64_t dataBlocks);

  // Bit `bit` of the page bitmap (the most significant bit of a byte first):
  // whether that page was written.
  bool pageWritten(uint64_t bit) const;
  uint64_t dataBlockAddress(uint64_t d) const;

 private:
  uint64_t prefixSize_;
  uint64_t bitmapSize_;
};

class H5ExtensibleArrayDataBlock : public H5Object {
 public:
  // A block of `elements` elements; `pageElements` is 0 for a data block
  // that is not split into pages.
  H5ExtensibleArrayDataBlock(const H5Object& obj, uint64_t prefixSize, uint64_t elementSize, uint64_t elements,
                             uint64_t pageElements);

  // Element e of the block. In a paged block the pages follow a checksum of
  // the prefix, each page its elements and a checksum.
  H5ChunkElement element(uint64_t e) const;

 private:
  uint64_t prefixSize_;
  uint64_t elementSize_;
  uint64_t pageElements_;
};

class H5ExtensibleArrayHeader : public H5Object {
 public:
  // Checks the parameters and builds the index block view; throws
  // Damaged for parameters outside what the format allows,
  // NotFound for an index block address undefined or outside the file.
  explicit H5ExtensibleArrayHeader(const H5Object& obj);

  // The element of chunk i. Throws NotFound when i lies beyond what
  // the array can hold or when a block on the way was never written.
  H5ChunkElement element(uint64_t i) const;

 private:
  void initIndexBlock();

  H5ExtensibleArrayIndexBlock indexBlock_;
  uint64_t elementSize_ = 0;
  uint64_t indexElements_ = 0;    // I
  uint64_t minElementsBits_ = 0;  // log2(m)
  uint64_t pageBits_ = 0;         // P
  uint64_t levels_ = 0;           // 1 + B - log2(m)
  uint64_t directLevels_ = 0;     // K = 2 log2(p): levels addressed from the index block
  uint64_t prefixSize_ = 0;       // 14 + ceil(B / 8)
};
