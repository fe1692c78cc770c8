#pragma once
// The data layout message (header message type 8): where a dataset's raw data
// lies, and for chunked data how to find one chunk.
//
//   offset 0  version     offset 1  layout class: 0 compact, 1 contiguous, 2 chunked, 3 virtual
// Compact: size of the data (2 bytes) at 2, the data from 4.
// Contiguous: address (8) at 2, size (8) at 10.
// Chunked, version 3: dimensionality D at 2, address of the version-1 B-tree
//   of chunks at 3, D chunk sizes of 4 bytes from 11.
// Chunked, version 4: flags at 2 (bit 0: partial edge chunks are stored
//   without filters; bit 1: the single chunk is filtered), D at 3, width W of a chunk size at 4, D
//   chunk sizes of W bytes from 5, then at q = 5 + W * D the chunk indexing
//   type, its parameters and the index address:
//     1 single chunk   address at q+1; with flag bit 1 (filtered) the stored
//                      size (8) at q+1, the filter mask (4) at q+9, the
//                      address at q+13
//     2 implicit       address of the first chunk at q+1
//     3 fixed array    page bits at q+1, header address at q+2
//     4 extensible array  five parameter bytes from q+1, header address at q+6
//     5 version-2 B-tree  node size, split and merge percentages from q+1,
//                      header address at q+7
// The last chunk size is the element size; the others form the chunk shape,
// outermost first.
// Virtual (version 4 only): address of a global heap collection (8) at 2, the
// index of the mapping object in it (4) at 10.

#include <cstdint>
#include <vector>

#include "hdf5/H5Object.h"

class H5DataLayoutMsg : public H5Object {
 public:
  static constexpr int VIRTUAL = 3;

  // Stored bytes in the mapping. Every byte of the range lies inside the file.
  struct ConstDataPointer {
    const char* address;
    uint64_t size;  // the stored byte count (for filtered chunks, after the filters)
    // Bit i set: filter i of the pipeline was skipped for this chunk (an
    // optional filter that failed, or a chunk written directly). A chunk's
    // index records it; 0 for everything else.
    uint32_t filterMask = 0;
  };

  // Not chunked, no chunk shape, no data.
  H5DataLayoutMsg() = default;
  // Decodes the layout class and the chunk shape. Throws std::runtime_error
  // for a layout class other than 0, 1, 2, 3, a chunked layout of a version
  // other than 3 or 4, a virtual one of a version other than 4, a chunk size width other than 1, 2 or 4, a dimensionality of
  // 0 and a chunk size of 0.
  explicit H5DataLayoutMsg(const H5Object& obj);

  int version() const { return u8(0); }
  int layoutClass() const { return u8(1); }
  bool isChunked() const { return chunked_; }
  bool isVirtual() const { return layoutClass() == VIRTUAL; }
  // Virtual layouts only: where the mapping object lies.
  uint64_t globalHeapAddress() const { return u64(2); }
  uint16_t globalHeapIndex() const;
  std::vector<uint64_t> chunkShape() const { return chunkShape_; }
  // Compact and contiguous layouts only ("wrong layout class" otherwise).
  const char* dataAddress() const;
  uint64_t dataSize() const;
  size_t dimensionSize() const;
  int chunkDims() const;
  uint64_t chunkDim(int i) const;
  int chunkIndexingType() const;
  // Layout version 4, flag bit 0: a chunk that reaches past the dataset's
  // current extent in any dimension is stored without the filters, and its
  // index record says nothing of it (its filter mask is 0).
  bool edgeChunksUnfiltered() const;

  // The dataset's stored bytes (compact, contiguous), or those of the chunk
  // whose first element lies at `chunkOffset` (element coordinates, outermost
  // first; missing coordinates are 0). `maxDims` are the dataset's maximum
  // sizes, which the version-4 indexes order their chunks by; `elementSize`
  // the size of one element. Throws std::out_of_range for a chunk not stored
  // (never written, or no chunk starts there) and for data outside the file,
  // std::runtime_error for a virtual layout, whose data lie in other datasets.
  ConstDataPointer getRawData(size_t elementSize, const std::vector<size_t>& chunkOffset,
                              const std::vector<uint64_t>& maxDims) const;

 private:
  void _init();
  // The offset padded to one coordinate per dimension; std::out_of_range
  // when it has more, or names no chunk's first element.
  std::vector<uint64_t> chunkStart(const std::vector<size_t>& chunkOffset) const;
  ConstDataPointer chunkedDataV3(const std::vector<size_t>& chunkOffset) const;
  ConstDataPointer chunkedDataV4(size_t elementSize, const std::vector<size_t>& chunkOffset,
                                 const std::vector<uint64_t>& maxDims) const;
  // The leaf entry of the version-1 B-tree of chunks whose offset is `offset`.
  H5Object extractDataChunk(const std::vector<uint64_t>& offset) const;
  // `size` bytes at file address `address`.
  ConstDataPointer storedBytes(uint64_t address, uint64_t size, uint32_t filterMask = 0) const;

  bool chunked_ = false;
  std::vector<uint64_t> chunkShape_;
};
