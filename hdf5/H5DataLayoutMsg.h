#pragma once
// The data layout message (header message type 8): where a dataset's raw data
// lies. This view decodes the message; the chunks of a chunked layout are
// found through the index it names (data/ChunkIndex).
//
//   offset 0  version     offset 1  layout class: 0 compact, 1 contiguous, 2 chunked, 3 virtual
// Compact: size of the data (2 bytes) at 2, the data from 4.
// Contiguous: address (8) at 2, size (8) at 10.
// Chunked, version 3: dimensionality D at 2, address of the root node of the
//   version-1 B-tree of chunks at 3, D chunk sizes of 4 bytes from 11.
// Chunked, version 4: flags at 2 (bit 0: partial edge chunks are stored
//   without filters; bit 1: the single chunk is filtered), D at 3, width W of
//   a chunk size at 4, D chunk sizes of W bytes from 5, then at q = 5 + W * D
//   the chunk indexing type, its parameters and the index address:
//     1 single chunk      address of the chunk at q+1; with flag bit 1
//                         (filtered) the stored size (8) at q+1, the filter
//                         mask (4) at q+9 and the address at q+13
//     2 implicit          address of the first chunk at q+1
//     3 fixed array       page bits at q+1, header address at q+2
//     4 extensible array  five parameter bytes from q+1, header address at q+6
//     5 version-2 B-tree  node size (4), split and merge percentages from
//                         q+1, header address at q+7
// The last chunk size is the element size; the others form the chunk shape,
// outermost first.
// Virtual (version 4 only): address of a global heap collection (8) at 2, the
// index of the mapping object in it (4) at 10.
//
// The index fields are read when asked for, not at construction: a message
// whose index cannot be read still describes its dataset.

#include <cstdint>
#include <vector>

#include "hdf5/H5Object.h"

class H5DataLayoutMsg : public H5Object {
 public:
  static constexpr uint16_t TYPE = 8;
  static constexpr int VIRTUAL = 3;

  // Stored bytes, found in the file and not read yet. Every byte of the
  // range lies inside the file.
  struct ConstDataPointer {
    uint64_t address;  // where they start, from the file's first byte
    uint64_t size;  // the stored byte count (for filtered chunks, after the filters)
    // Bit i set: filter i of the pipeline was skipped for this chunk (an
    // optional filter that failed, or a chunk written directly). A chunk's
    // index records it; 0 for everything else.
    uint32_t filterMask = 0;
  };

  // Not chunked, no chunk shape, no data.
  H5DataLayoutMsg() = default;
  // Decodes the layout class and the chunk shape. Throws Damaged
  // for a layout class other than 0, 1, 2, 3, a chunked layout of a version
  // other than 3 or 4, a virtual one of a version other than 4, a chunk size
  // width other than 1, 2 or 4, a dimensionality of 0 and a chunk size of 0.
  explicit H5DataLayoutMsg(const H5Object& obj);

  int version() const { return u8(0); }
  int layoutClass() const { return u8(1); }
  bool isChunked() const { return chunked_; }
  bool isVirtual() const { return layoutClass() == VIRTUAL; }
  // Virtual layouts only: where the mapping object lies.
  uint64_t globalHeapAddress() const { return u64(2); }
  uint16_t globalHeapIndex() const;
  const std::vector<uint64_t>& chunkShape() const { return chunkShape_; }
  // Compact and contiguous layouts only ("wrong layout class" otherwise):
  // where the data start, from the file's first byte, and their size.
  uint64_t dataAddress() const;
  uint64_t dataSize() const;
  // The dataset's stored bytes, of a compact or contiguous layout. Throws
  // NotFound for data outside the file, Damaged for a
  // virtual layout, whose data lie in other datasets, and "wrong layout
  // class" for a chunked one.
  ConstDataPointer getRawData() const;

  size_t dimensionSize() const;
  int chunkDims() const;
  uint64_t chunkDim(int i) const;
  // Version 4: the type of the chunk index (1 to 5 above).
  int chunkIndexingType() const { return u8(indexFields()); }
  // Layout version 4, flag bit 0: a chunk that reaches past the dataset's
  // current extent in any dimension is stored without the filters, and its
  // index record says nothing of it (its filter mask is 0).
  bool edgeChunksUnfiltered() const;

  // The index fields, each for its own index type.
  // Version 3: the root node of the version-1 B-tree of chunks.
  uint64_t chunkBTreeAddress() const { return u64(3); }
  // Single chunk: whether the message records the chunk's stored size and
  // filter mask (flag bit 1); those fields, and the chunk's address.
  bool singleChunkFiltered() const;
  uint64_t singleChunkStoredSize() const { return u64(indexFields() + 1); }
  uint32_t singleChunkFilterMask() const { return u32(indexFields() + 9); }
  uint64_t singleChunkAddress() const { return u64(indexFields() + (singleChunkFiltered() ? 13 : 1)); }
  // Implicit: the first chunk; the others follow it.
  uint64_t implicitChunksAddress() const { return u64(indexFields() + 1); }
  // Fixed array, extensible array, version-2 B-tree: the index's header.
  uint64_t fixedArrayAddress() const { return u64(indexFields() + 2); }
  uint64_t extensibleArrayAddress() const { return u64(indexFields() + 6); }
  uint64_t bTreeVersion2Address() const { return u64(indexFields() + 7); }

 private:
  void _init();
  // Version 4: q, the offset of the chunk indexing type.
  size_t indexFields() const;

  bool chunked_ = false;
  std::vector<uint64_t> chunkShape_;
};
