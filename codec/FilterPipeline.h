#pragma once
// The filters a dataset's chunks went through when they were written, and the
// decoding of a stored chunk back through them.
//
// A pipeline is made once, from the filters in the order they were applied,
// and decodes every chunk of its dataset; the filters a chunk's filter mask
// skips (bit i for the i-th filter applied) were not applied to that chunk and
// are not undone. The pipelines it reads are, in the order applied:
//   - the byte shuffle (2), if any;
//   - at most one compression: deflate (1), zstd (32015), LZ4 (32004),
//     Blosc (32001), HDF5's scale-offset (6) of integers, or bitshuffle
//     (32008) with LZ4, zstd or no compression (not after a shuffle);
//   - the Fletcher-32 checksum (3), if any, last: it is verified before
//     anything is decoded, and a mismatch fails the chunk.
// Any other is refused when the pipeline is made (Unsupported, in a line that
// names the filter). What each filter is and how it decodes is its row
// (codec/FilterRows.h).
//
// A chunk whose elements decode in one run (a compression without shuffle)
// is decoded straight into the sink's room, which is the host's frame for the
// plugin's sink: no buffer of the chunk's size is made. Bitshuffle decodes a
// block at a time through a scratch block of the block's size. A shuffle
// behind a compression needs every byte plane before the first element can be
// put together: such a chunk is decompressed into a scratch buffer of its
// decoded size, which each decoding thread takes from a pool and gives back
// for the next chunk (codec/ContextPool.h), and put together from there in
// runs of 8 KiB. Thread-safe: a pipeline is not changed after it is made.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/Decode.h"
#include "codec/FilterRows.h"
#include "hdf5/H5FilterMsg.h"

class FilterPipeline {
 public:
  static constexpr uint16_t DEFLATE = 1;
  static constexpr uint16_t SHUFFLE = 2;
  static constexpr uint16_t FLETCHER32 = 3;
  static constexpr uint16_t LZ4 = 32004;
  static constexpr uint16_t BITSHUFFLE = 32008;
  static constexpr uint16_t ZSTD = 32015;

  // A filter as the file describes it: its id, the file's name for it (may
  // be empty), its client data.
  using Filter = FilterDescription;

  // No filter: chunks are stored as they are.
  FilterPipeline() = default;
  // The pipeline of `applied`, for elements of `elementSize` bytes; throws
  // Unsupported for a filter or an order of filters it does not read, or
  // filter parameters it cannot decode.
  FilterPipeline(const std::vector<Filter>& applied, size_t elementSize);

  // The most of a stored chunk's first bytes that decodedSize() reads: the
  // longest zstd frame header.
  static constexpr size_t HEAD_SIZE = 18;

  // Whether a chunk with `filterMask` went through any filter.
  bool filters(uint32_t filterMask) const;
  // The number of bytes a stored chunk of `storedSize` bytes decodes to, as
  // its first bytes (`head`: HEAD_SIZE of them, all of a shorter chunk)
  // announce it, or `expected` where only decoding can tell (deflate). Throws
  // Damaged for stored bytes too short for their format, or announcing more
  // than their compression can reach from their size (so that a caller may
  // make room for what a chunk announces).
  uint64_t decodedSize(const char* head, uint64_t storedSize, uint32_t filterMask, uint64_t expected) const;
  // Throws Damaged unless the stored chunk decodes to `chunkBytes` bytes, as
  // far as decodedSize() can tell.
  void checkSize(const char* head, uint64_t storedSize, uint32_t filterMask, size_t chunkBytes) const;
  // Whether a chunk with `filterMask` decodes block by block (bitshuffle
  // without a shuffle), so that decode() of a part decodes only that part's
  // blocks.
  bool decodesInBlocks(uint32_t filterMask) const;
  // Hands the `chunkBytes` / element size elements of the stored chunk to
  // `sink`, first to last: all of them, or of a chunk that decodes in blocks
  // those of the blocks that hold elements `from` to `from + count - 1`,
  // walking its blocks from `start` (found by findBlocks()) where given.
  // Throws Damaged for a checksum mismatch and for a chunk that does not
  // decode to exactly `chunkBytes` bytes (after the runs before the failing
  // block, where a format is decoded block by block).
  void decode(const char* in, size_t inSize, uint32_t filterMask, size_t chunkBytes, ElementSink& sink,
              size_t from = 0, size_t count = SIZE_MAX, const BlockStart* start = nullptr) const;
  // Where decode() of parts from each of the `n` ascending `elements` on
  // may start walking the blocks, found in one walk for a chunk of blocks
  // framed by their sizes (bitshuffle with LZ4 or zstd,
  // findBitshuffleBlocks), so that readers of many parts of one chunk walk
  // the blocks before theirs once; decode() of any other chunk ignores its
  // starts. Throws nothing.
  void findBlocks(const char* in, size_t inSize, uint32_t filterMask, const size_t* elements, size_t n,
                  BlockStart* starts) const;
  // The elements of one block of the stored chunk of `chunkElements`
  // elements at `in`, for a chunk that decodes in blocks (its header's block
  // size, or the filter's), at most the chunk's; 0 for any other. A block is
  // decoded whole, into a scratch block of its size. Throws Damaged for a
  // chunk too short for its header.
  size_t blockElements(const char* in, size_t inSize, uint32_t filterMask, size_t chunkElements) const;

 private:
  // What a chunk with a filter mask went through: the row of its compression
  // (null: none).
  struct Steps {
    bool shuffle;
    const FilterRow* compression;
    bool checksum;
  };
  Steps steps(uint32_t filterMask) const;
  // The decoded size of the `inSize` stored bytes behind any checksum, which
  // start with `head`.
  uint64_t announcedSize(const FilterRow* compression, const char* head, uint64_t inSize, uint64_t expected) const;
  // checkSize() on the stored bytes behind any checksum.
  void checkAnnouncedSize(const Steps& chunk, const char* head, uint64_t inSize, size_t chunkBytes) const;
  // Decompresses `elements` elements into `sink` (of a compression in
  // blocks, the blocks that hold `from` to `from + count - 1`).
  void decompress(const FilterRow* compression, const char* in, size_t inSize, size_t elements, ElementSink& sink,
                  size_t from, size_t count, const BlockStart* start) const;

  // The position of each filter in the pipeline (its bit in a filter mask); -1 without.
  int shuffleAt_ = -1;
  int compressionAt_ = -1;
  int checksumAt_ = -1;
  const FilterRow* compression_ = nullptr;
  FilterParams params_;  // the compression's, with the element size
};
