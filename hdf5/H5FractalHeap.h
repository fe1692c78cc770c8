#pragma once
// A fractal heap: the store of the link messages of a dense group.
//
// The heap's address space is laid out by a doubling table of W columns: rows
// 0 and 1 hold blocks of the starting block size S, every further row doubles
// the block size. Blocks up to the maximum direct block size M are direct
// blocks (they hold objects), larger ones are indirect blocks (they hold a
// further table). The root block is a direct block of size S while the heap is
// small, an indirect block once it has grown.
//
// Header fields read (offsets from the header's first byte):
//   7   2  length of the encoded I/O filter information (0: no filters)
//   9   1  flags; bit 1: direct blocks are checksummed
//   10  4  maximum size of managed objects
//   110 2  table width W            112 8  starting block size S
//   120 8  maximum direct block size M
//   128 2  maximum heap size in bits (the width of heap offsets)
//   132 8  address of the root block
//   140 2  number of rows in the root indirect block (0: the root is direct)
//   142 4  checksum (without I/O filters)
//
// The header's checksum, every indirect block's and, when the flags say so,
// every direct block's is verified before the structure is read.
//
// Nothing is cached: the view is an H5Object and every accessor reads the
// header again.

#include <cstdint>

#include "hdf5/H5Object.h"

class H5FractalHeap : public H5Object {
 public:
  // An object inside the heap: its first byte and its length.
  struct ManagedObject {
    H5Object start;
    uint64_t length;
  };

  H5FractalHeap() = default;
  // Throws Damaged for a header whose doubling table is malformed
  // (a width, starting or maximum direct block size that is 0 or not a power
  // of two, S above M, a heap size outside 1 to 64 bits or below one row).
  explicit H5FractalHeap(const H5Object& obj);

  uint16_t getFiltersEncodedLength() const { return u16(7); }
  bool filtersArePresent() const { return getFiltersEncodedLength() != 0; }
  bool blocksAreChecksummed() const { return (u8(9) & 0x02) != 0; }
  uint16_t getTableWidth() const { return u16(110); }
  uint64_t getStartingBlockSize() const { return u64(112); }
  uint64_t getMaximumDirectBlockSize() const { return u64(120); }
  // Width in bytes of block offsets and of the offset in a heap ID.
  uint64_t getBlockOffsetSize() const;
  // Width in bytes of the object length in a heap ID.
  uint64_t getHeapIdLengthSize() const;
  // K: the direct-block entries of an indirect block (W times the rows that
  // hold direct blocks).
  uint64_t getMaximumNumberOfDirectBlocks() const;

  uint64_t getRow(uint64_t offset) const;
  uint64_t getRowOffset(uint64_t row) const;
  uint64_t getBlockSize(uint64_t row) const;

  // The object at `offset` of the heap's address space. Throws
  // Damaged for a heap with I/O filters and NotFound for
  // an offset outside the heap or an unallocated block.
  H5Object getHeapObject(uint64_t offset) const;
  // `block` is bounded by the direct block's size.
  H5Object getHeapObjectInDirectBlock(const H5Object& block, uint64_t offset) const;
  // `offset` counts from the start of the span `block`, of `rows` rows, covers.
  H5Object getHeapObjectInIndirectBlock(const H5Object& block, uint64_t rows, uint64_t offset) const;

  // The managed object a heap ID names: a version-and-type byte (type 0), the
  // offset (getBlockOffsetSize() bytes) and the length (getHeapIdLengthSize()
  // bytes), its view bounded by that length. Tiny and huge objects are not
  // read here: their IDs, like IDs shorter than their fields, throw
  // NotFound "heap object not found".
  ManagedObject getManagedObject(const H5Object& heapId, uint64_t idLength) const;

 private:
  void _init() const;
  // Rows the heap's address space can hold.
  uint64_t maximumRows() const;
};
