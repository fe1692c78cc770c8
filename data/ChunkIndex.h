#pragma once
// Where the chunks of a chunked dataset lie: the chunk index its data layout
// message names, one class per kind of index.
//
//   version-1 B-tree  (layout version 3) entries keyed by the element offset
//                     of each chunk's first element
//   single chunk      (type 1) the dataset is one chunk, which the layout
//                     message itself locates
//   implicit          (type 2) every chunk of the maximum extent, one after
//                     the other from one address, each of the unfiltered size
//   fixed array       (type 3) one element per chunk (hdf5/H5FixedArray.h)
//   extensible array  (type 4) one element per chunk, growing along the one
//                     unlimited dimension (hdf5/H5ExtensibleArray.h)
//   version-2 B-tree  (type 5) records keyed by the chunks' scaled offsets,
//                     each coordinate divided by the chunk size
//                     (hdf5/H5BTreeVersion2.h)
//
// The implicit, fixed array and extensible array indexes number their chunks
// row-major over the chunk counts of the dataset's maximum sizes (the last
// dimension fastest); the extensible array first moves its unlimited
// dimension to the front. A dataset chooses its index once, when it is
// opened; the index reads its structures through the file's reader at each
// lookup, so a chunk flushed after the opening is found in the file opened
// anew (data/DataFileCache.h opens a file again once it has changed).
//
// An index is read-only after construction: any number of threads may look
// chunks up in it at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "hdf5/H5ChunkElement.h"
#include "hdf5/H5DataLayoutMsg.h"

class ChunkIndex {
 public:
  // The index that the chunked `layout` names, for a dataset of elements of
  // `elementSize` bytes and of maximum sizes `maxDims`. Throws
  // Unsupported "chunk indexing type N not supported." for a type it
  // does not read, and as the message's reads throw.
  static std::shared_ptr<const ChunkIndex> open(const H5DataLayoutMsg& layout, size_t elementSize,
                                                const std::vector<uint64_t>& maxDims);

  // Every kind keeps the layout message, whose fields it reads at each
  // lookup, and what the dataset's other messages say.
  ChunkIndex(const H5DataLayoutMsg& layout, size_t elementSize, const std::vector<uint64_t>& maxDims)
      : layout_(layout), elementSize_(elementSize), maxDims_(maxDims) {}
  virtual ~ChunkIndex() = default;

  // The stored bytes of the chunk whose first element lies at `chunkOffset`
  // (element coordinates, outermost first; missing coordinates are 0).
  // Throws NotFound for a chunk not stored (never written, or no
  // chunk starts there) and for a chunk outside the file, Damaged
  // for an index that cannot be read.
  virtual H5DataLayoutMsg::ConstDataPointer chunk(const std::vector<size_t>& chunkOffset) const = 0;

 protected:
  // Throws NotFound unless `chunkOffset` has at most one coordinate
  // per dimension and names the first element of a chunk.
  void checkChunkStart(const std::vector<size_t>& chunkOffset) const;
  // What a version-4 index checks first: the chunk starts at `chunkOffset`
  // and the dataspace has the chunk shape's rank (Damaged
  // otherwise). Returns the size of the chunk unfiltered.
  uint64_t chunkBytesAt(const std::vector<size_t>& chunkOffset) const;
  // The chunk's index along dimension k (its scaled offset).
  uint64_t scaled(const std::vector<size_t>& chunkOffset, size_t k) const;
  // The chunk's number in the row-major order of the chunk counts, with
  // dimension `first` (if below the rank) moved to the front, where its
  // count does not matter. NotFound for a chunk outside the
  // maximum shape.
  uint64_t linearIndex(const std::vector<size_t>& chunkOffset, size_t first) const;
  // `size` bytes at file address `address`.
  H5DataLayoutMsg::ConstDataPointer storedBytes(uint64_t address, uint64_t size, uint32_t filterMask = 0) const;
  // The chunk an array element locates; of `chunkBytes` when the element
  // records no stored size.
  H5DataLayoutMsg::ConstDataPointer storedBytes(const H5ChunkElement& element, uint64_t chunkBytes) const;

  H5DataLayoutMsg layout_;
  size_t elementSize_;
  std::vector<uint64_t> maxDims_;
};

// A descent of the version-1 B-tree of chunks (hdf5/H5BLinkNode.h). An entry
// holds the chunk's stored size (4), its filter mask (4), the offset of its
// first element (8 per coordinate, the element-size dimension included, which
// is 0) and the address of the child node, in a leaf the chunk's. The keys
// are ordered with the first coordinate the most significant; an internal
// node's child i holds the chunks from key i up to key i + 1.
class BTreeVersion1Index final : public ChunkIndex {
 public:
  using ChunkIndex::ChunkIndex;
  H5DataLayoutMsg::ConstDataPointer chunk(const std::vector<size_t>& chunkOffset) const override;

 private:
  // The leaf entry whose key is `chunkOffset`; NotFound "Not found".
  H5Object entry(const std::vector<size_t>& chunkOffset) const;
};

// The one chunk, of a dataset whose maximum sizes are the chunk shape.
class SingleChunkIndex final : public ChunkIndex {
 public:
  using ChunkIndex::ChunkIndex;
  H5DataLayoutMsg::ConstDataPointer chunk(const std::vector<size_t>& chunkOffset) const override;
};

// Chunk i at the first chunk's address plus i times the unfiltered size.
class ImplicitIndex final : public ChunkIndex {
 public:
  using ChunkIndex::ChunkIndex;
  H5DataLayoutMsg::ConstDataPointer chunk(const std::vector<size_t>& chunkOffset) const override;
};

class FixedArrayIndex final : public ChunkIndex {
 public:
  using ChunkIndex::ChunkIndex;
  H5DataLayoutMsg::ConstDataPointer chunk(const std::vector<size_t>& chunkOffset) const override;
};

class ExtensibleArrayIndex final : public ChunkIndex {
 public:
  ExtensibleArrayIndex(const H5DataLayoutMsg& layout, size_t elementSize, const std::vector<uint64_t>& maxDims);
  H5DataLayoutMsg::ConstDataPointer chunk(const std::vector<size_t>& chunkOffset) const override;

 private:
  size_t unlimited_ = 0;  // the dimension the array grows along: the first unlimited one
};

// Records of unfiltered chunks hold the chunk's address and its scaled
// offsets (8 each); those of filtered chunks put the stored size (1 to 8
// bytes) and the filter mask (4) between them.
class BTreeVersion2Index final : public ChunkIndex {
 public:
  using ChunkIndex::ChunkIndex;
  H5DataLayoutMsg::ConstDataPointer chunk(const std::vector<size_t>& chunkOffset) const override;
};
