#include "codec/Decode.h"

#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/BitUntranspose.h"
#include "codec/ContextPool.h"
#include "codec/FilterRows.h"
#include "util/Errors.h"

namespace {

constexpr size_t HEADER_SIZE = 12;
constexpr size_t CACHE_LINE = 64;
constexpr size_t FRAMING_READ_AHEAD = 32768;

uint64_t readBigEndian(const char* bytes, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

struct ChunkHeader {
  uint64_t decodedSize;
  uint64_t blockSize;
};

ChunkHeader readHeader(const char* in, size_t inSize) {
  if (inSize < HEADER_SIZE) {
    throw Damaged("compressed chunk of " + std::to_string(inSize) + " bytes is shorter than its header");
  }
  return {readBigEndian(in, 8), readBigEndian(in + 8, 4)};
}

// The stored bytes behind the header, taken from the front and never beyond
// the stored chunk.
class StoredBytes {
 public:
  // From byte `offset` on (at most the chunk's size).
  StoredBytes(const char* in, size_t inSize, size_t offset = HEADER_SIZE)
      : in_(in), next_(in + offset), remaining_(inSize - offset) {}

  const char* take(size_t count) {
    if (count > remaining_) throw Damaged("compressed block reaches past the end of the stored chunk");
    const char* bytes = next_;
    next_ += count;
    remaining_ -= count;
    return bytes;
  }

  // The next block: its 4-byte big-endian size and that many bytes.
  const char* takeBlock(size_t& blockSize) {
    blockSize = readBigEndian(take(4), 4);
    return take(blockSize);
  }

  size_t offset() const { return static_cast<size_t>(next_ - in_); }

 private:
  const char* in_;
  const char* next_;
  size_t remaining_;
};

}  // namespace

void decodeLz4Block(const char* payload, size_t storedSize, char* out, size_t size) {
  if (storedSize > INT_MAX || size > INT_MAX) throw Damaged("LZ4 block larger than 2 GiB");
  const int result = LZ4_decompress_safe(payload, out, static_cast<int>(storedSize), static_cast<int>(size));
  if (result < 0 || static_cast<size_t>(result) != size) {
    throw Damaged("DCompression: Decompressed size of " + std::to_string(size) + " bytes expected. Got " +
                             std::to_string(result) + " bytes.\n");
  }
}

namespace {

// The number of elements of `elementSize` bytes in `decodedSize` bytes.
size_t elementCount(uint64_t decodedSize, size_t elementSize) {
  if (elementSize == 0) throw Damaged("element size of 0");
  if (decodedSize % elementSize != 0) throw Damaged("Non integer number of elements");
  return decodedSize / elementSize;
}

using ZstdContext = LibraryContext<ZSTD_DCtx, ZSTD_createDCtx, ZSTD_freeDCtx>;

ContextPool<ZstdContext>& zstdContexts() {
  static ContextPool<ZstdContext> pool;
  return pool;
}

// Decodes the zstd frame of `storedSize` bytes into exactly `size` bytes.
void decodeZstdFrame(ZSTD_DCtx* context, const char* payload, size_t storedSize, char* out, size_t size) {
  const size_t result = ZSTD_decompressDCtx(context, out, size, payload, storedSize);
  if (ZSTD_isError(result)) {
    throw Damaged("zstd frame of " + std::to_string(storedSize) + " bytes for " + std::to_string(size) +
                  " decoded bytes: " + ZSTD_getErrorName(result));
  }
  if (result != size) {
    throw Damaged("zstd frame decodes to " + std::to_string(result) + " bytes, " + std::to_string(size) +
                  " bytes expected");
  }
}

}  // namespace

void decodeZstdFrame(const char* payload, size_t storedSize, char* out, size_t size) {
  decodeZstdFrame(zstdContexts().take()->object, payload, storedSize, out, size);
}

namespace {

// Calls visit(payload, stored size, first byte, decoded size) for every block
// of an LZ4-filter chunk, in order.
template <typename Visit>
void forEachLz4Block(const char* in, size_t inSize, const ChunkHeader& header, Visit visit) {
  StoredBytes stored(in, inSize);
  for (uint64_t done = 0; done < header.decodedSize;) {
    const size_t size = std::min(header.blockSize, header.decodedSize - done);
    size_t storedSize;
    const char* payload = stored.takeBlock(storedSize);
    visit(payload, storedSize, done, size);
    done += size;
  }
}

// The blocks of a bitshuffle chunk of `elements` elements, in blocks of
// `blockElements`.
struct BitshuffleBlocks {
  size_t elements;
  size_t blockElements;

  // Calls visit(first element, elements) for every block from the one that
  // starts at element `begin` on, in order, up to the first block that
  // starts at or after element `until`; false when it stopped there.
  template <typename Visit>
  bool forEachBlock(Visit visit, size_t until = SIZE_MAX, size_t begin = 0) const {
    size_t first = begin;
    for (; first + blockElements <= elements; first += blockElements) {
      if (first >= until) return false;
      visit(first, blockElements);
    }
    if (first >= until) return false;
    const size_t lastBlock = (elements - first) / 8 * 8;
    if (lastBlock != 0) visit(first, lastBlock);
    return true;
  }

  // Calls visit(payload, stored size, first element, elements) for every
  // compressed block from `start` on, in order; returns the elements stored
  // as they are after the blocks. With `until`, stops before the first block
  // that starts at or after element `until` (returning nothing when it
  // stopped).
  template <typename Visit>
  const char* forEach(const char* in, size_t inSize, size_t elementSize, Visit visit, size_t until = SIZE_MAX,
                      BlockStart start = {HEADER_SIZE, 0}) const {
    StoredBytes stored(in, inSize, start.offset);
    const bool whole = forEachBlock(
        [&](size_t first, size_t count) {
          size_t storedSize;
          const char* payload = stored.takeBlock(storedSize);
          visit(payload, storedSize, first, count);
        },
        until, start.element);
    return whole ? stored.take(elements % 8 * elementSize) : nullptr;
  }

  // The end of elements `from` to `from + count - 1` (count may run past
  // the chunk), and whether a block of `n` elements from `first` holds any.
  size_t end(size_t from, size_t count) const {
    return count < elements - std::min(from, elements) ? from + count : elements;
  }
  static bool holds(size_t first, size_t n, size_t from, size_t to) { return first < to && first + n > from; }
};

}  // namespace

void BufferSink::put(size_t first, size_t count, const char* elements) {
  char* room = out_ + first * elementSize_;
  // A run of nothing may come with no buffer at all: memcpy must not see it.
  if (count != 0 && elements != room) std::memcpy(room, elements, count * elementSize_);
}

uint64_t decodedChunkSize(const char* in, size_t inSize) { return readHeader(in, inSize).decodedSize; }

void decodeLz4Chunk(const char* in, size_t inSize, size_t elementSize, ElementSink& sink) {
  const ChunkHeader header = readHeader(in, inSize);
  const size_t elements = elementCount(header.decodedSize, elementSize);
  if (header.blockSize == 0 && header.decodedSize != 0) throw Damaged("LZ4 chunk with a block size of 0");
  forEachLz4Block(in, inSize, header, [](const char*, size_t, size_t, size_t) {});
  if (elements == 0) return;
  // One LZ4 block may hold the whole chunk: the sink gets it in one run.
  char* room = sink.place(0, elements);
  forEachLz4Block(in, inSize, header, [room](const char* payload, size_t storedSize, size_t offset, size_t size) {
    if (storedSize == size) {
      std::memcpy(room + offset, payload, size);
    } else {
      decodeLz4Block(payload, storedSize, room + offset, size);
    }
  });
  sink.put(0, elements, room);
}

namespace {

// The elements of a bitshuffle chunk in blocks of `blockElements` elements
// (0: the default), as a multiple of 8 elements.
size_t checkedBlockElements(size_t blockElements, size_t elementSize) {
  if (blockElements == 0) blockElements = bitshuffleDefaultBlockElements(elementSize);
  if (blockElements % 8 != 0) {
    throw Damaged("bitshuffle block of " + std::to_string(blockElements) + " elements not a multiple of 8");
  }
  return blockElements;
}

// The blocks of a bitshuffle chunk with a header that hold any of elements
// `from` to `from + count - 1`, each block's payload decompressed by
// decodeBlock(payload, stored size, out, decoded size).
// The blocks of a bitshuffle chunk with a header.
BitshuffleBlocks headedBlocks(const char* in, size_t inSize, size_t elementSize) {
  const ChunkHeader header = readHeader(in, inSize);
  return {elementCount(header.decodedSize, elementSize),
          checkedBlockElements(header.blockSize / elementSize, elementSize)};
}

template <typename DecodeBlock>
void decodeBitshuffleBlocks(const char* in, size_t inSize, size_t elementSize, ElementSink& sink,
                            DecodeBlock decodeBlock, size_t from, size_t count, const BlockStart* start) {
  const BitshuffleBlocks blocks = headedBlocks(in, inSize, elementSize);
  const size_t elements = blocks.elements, blockElements = blocks.blockElements;
  const size_t to = blocks.end(from, count);
  const BlockStart begin = start != nullptr ? *start : BlockStart{HEADER_SIZE, 0};
  if (begin.offset < HEADER_SIZE || begin.offset > inSize || begin.element > std::min(from, elements) ||
      begin.element % 8 != 0) {
    throw Damaged("bitshuffle block start outside the stored chunk");
  }
  // The walk over the blocks' sizes meets each size in a cache line of its
  // own, which it cannot read before the one before it: the lines up to
  // FRAMING_READ_AHEAD bytes ahead are asked for early (the decoding reads
  // them next anyway), so the walk does not wait for memory at every block.
  size_t asked = 0;  // the lines before this offset have been asked for
  blocks.forEach(
      in, inSize, elementSize,
      [&](const char* payload, size_t storedSize, size_t first, size_t n) {
        if (!BitshuffleBlocks::holds(first, n, from, to)) return;
        const size_t at = static_cast<size_t>(payload - in);
        const size_t ahead = std::min(at + storedSize + FRAMING_READ_AHEAD, inSize);
        for (asked = std::max(asked, at); asked < ahead; asked += CACHE_LINE) __builtin_prefetch(in + asked);
      },
      to, begin);

  // One block's decompressed bytes, untransposed into the sink's room.
  std::vector<char> scratch(std::min(blockElements, elements) * elementSize);
  const char* rest = blocks.forEach(
      in, inSize, elementSize,
      [&](const char* payload, size_t storedSize, size_t first, size_t n) {
        if (!BitshuffleBlocks::holds(first, n, from, to)) return;
        decodeBlock(payload, storedSize, scratch.data(), n * elementSize);
        char* room = sink.place(first, n);
        bitUntranspose(scratch.data(), room, n, elementSize);
        sink.put(first, n, room);
      },
      to, begin);
  const size_t leftover = elements % 8;
  if (rest != nullptr && leftover != 0 && BitshuffleBlocks::holds(elements - leftover, leftover, from, to)) {
    sink.put(elements - leftover, leftover, rest);
  }
}

}  // namespace

void decodeBitshuffleChunk(const char* in, size_t inSize, size_t elementSize, ElementSink& sink) {
  decodeBitshuffleChunkPart(in, inSize, elementSize, sink, 0, SIZE_MAX);
}

void decodeBitshuffleChunkPart(const char* in, size_t inSize, size_t elementSize, ElementSink& sink, size_t from,
                               size_t count, const BlockStart* start) {
  decodeBitshuffleBlocks(in, inSize, elementSize, sink, decodeLz4Block, from, count, start);
}

void decodeBitshuffleZstdChunkPart(const char* in, size_t inSize, size_t elementSize, ElementSink& sink, size_t from,
                                   size_t count, const BlockStart* start) {
  const auto context = zstdContexts().take();
  decodeBitshuffleBlocks(
      in, inSize, elementSize, sink,
      [&](const char* payload, size_t storedSize, char* out, size_t size) {
        decodeZstdFrame(context->object, payload, storedSize, out, size);
      },
      from, count, start);
}

void findBitshuffleBlocks(const char* in, size_t inSize, size_t elementSize, const size_t* elements, size_t n,
                          BlockStart* starts) {
  size_t found = 0;
  try {
    const BitshuffleBlocks blocks = headedBlocks(in, inSize, elementSize);
    if (n == 0) return;
    StoredBytes stored(in, inSize);
    const bool whole = blocks.forEachBlock(
        [&](size_t first, size_t count) {
          for (; found < n && elements[found] < first + count; ++found) starts[found] = {stored.offset(), first};
          size_t storedSize;
          stored.takeBlock(storedSize);
        },
        elements[n - 1] + 1);
    // The elements left over after the blocks, and any past the chunk.
    if (whole) {
      const BlockStart after{stored.offset(), blocks.elements - blocks.elements % 8};
      for (; found < n; ++found) starts[found] = after;
    }
  } catch (const Damaged&) {
    // broken framing: the starts not found yet are the first block's
  }
  for (; found < n; ++found) starts[found] = {HEADER_SIZE, 0};
}

void decodeBitshuffleRawChunkPart(const char* in, size_t inSize, size_t elementSize, size_t blockElements,
                                  ElementSink& sink, size_t from, size_t count) {
  const size_t elements = elementCount(inSize, elementSize);
  const BitshuffleBlocks blocks{elements, checkedBlockElements(blockElements, elementSize)};
  const size_t to = blocks.end(from, count);
  // Each block is untransposed from where it is stored into the sink's room.
  blocks.forEachBlock(
      [&](size_t first, size_t n) {
        if (!BitshuffleBlocks::holds(first, n, from, to)) return;
        char* room = sink.place(first, n);
        bitUntranspose(in + first * elementSize, room, n, elementSize);
        sink.put(first, n, room);
      },
      to);
  const size_t leftover = elements % 8;
  if (leftover != 0 && BitshuffleBlocks::holds(elements - leftover, leftover, from, to)) {
    sink.put(elements - leftover, leftover, in + (elements - leftover) * elementSize);
  }
}

uint64_t zstdContentSize(const char* in, size_t inSize) {
  const unsigned long long size = ZSTD_getFrameContentSize(in, inSize);
  if (size == ZSTD_CONTENTSIZE_ERROR) throw Damaged("zstd chunk does not start with a zstd frame header");
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) throw Damaged("zstd frame does not announce its decoded size");
  return size;
}

void decodeZstdChunk(const char* in, size_t inSize, size_t elementSize, ElementSink& sink) {
  const uint64_t size = zstdContentSize(in, inSize);
  const size_t elements = elementCount(size, elementSize);
  if (elements == 0) return;
  // The whole chunk in one run, decoded into the sink's room.
  char* room = sink.place(0, elements);
  decodeZstdFrame(zstdContexts().take()->object, in, inSize, room, elements * elementSize);
  sink.put(0, elements, room);
}

// --- the rows of the formats above (codec/FilterRows.h) ------------------------

namespace {

// The most a stored byte of each compression can decode to. An LZ4 sequence
// of at least 1 byte copies at most 255 more; a zstd block of at least 4
// bytes (an RLE block) holds at most 128 KiB.
constexpr uint64_t LZ4_RATIO = 256;
constexpr uint64_t ZSTD_RATIO = 32768;

// The client data values of the bitshuffle filter: its version (2), the
// element size, the block size in elements (0: the default), the compression.
constexpr size_t BITSHUFFLE_ELEMENT_SIZE = 2;
constexpr size_t BITSHUFFLE_BLOCK_SIZE = 3;
constexpr size_t BITSHUFFLE_COMPRESSION = 4;
constexpr int BITSHUFFLE_NONE = 0;
constexpr int BITSHUFFLE_LZ4 = 2;
constexpr int BITSHUFFLE_ZSTD = 3;

uint64_t headerSize(const char* head, size_t headSize, uint64_t, uint64_t) {
  return decodedChunkSize(head, headSize);
}
uint64_t frameSize(const char* head, size_t headSize, uint64_t, uint64_t) { return zstdContentSize(head, headSize); }
uint64_t storedSize(const char*, size_t, uint64_t stored, uint64_t) { return stored; }

void lz4(const FilterParams& params, const char* in, size_t inSize, size_t, ElementSink& sink, size_t, size_t,
         const BlockStart*) {
  decodeLz4Chunk(in, inSize, params.elementSize, sink);
}
void zstd(const FilterParams& params, const char* in, size_t inSize, size_t, ElementSink& sink, size_t, size_t,
          const BlockStart*) {
  decodeZstdChunk(in, inSize, params.elementSize, sink);
}
void bitshuffleLz4(const FilterParams& params, const char* in, size_t inSize, size_t, ElementSink& sink, size_t from,
                   size_t count, const BlockStart* start) {
  decodeBitshuffleChunkPart(in, inSize, params.elementSize, sink, from, count, start);
}
void bitshuffleZstd(const FilterParams& params, const char* in, size_t inSize, size_t, ElementSink& sink,
                    size_t from, size_t count, const BlockStart* start) {
  decodeBitshuffleZstdChunkPart(in, inSize, params.elementSize, sink, from, count, start);
}
void bitshuffleRaw(const FilterParams& params, const char* in, size_t inSize, size_t, ElementSink& sink, size_t from,
                   size_t count, const BlockStart*) {
  decodeBitshuffleRawChunkPart(in, inSize, params.elementSize, params.blockElements, sink, from, count);
}

// Bitshuffle by the compression of its blocks.
constexpr FilterRow BITSHUFFLE_WITH_LZ4{32008, "bitshuffle", "bitshuffle with LZ4", FilterStage::COMPRESSION,
                                        nullptr, LZ4_RATIO, headerSize, bitshuffleLz4, true, findBitshuffleBlocks};
constexpr FilterRow BITSHUFFLE_WITH_ZSTD{32008, "bitshuffle", "bitshuffle with zstd",
                                         FilterStage::COMPRESSION, nullptr, ZSTD_RATIO, headerSize, bitshuffleZstd,
                                         true, findBitshuffleBlocks};
constexpr FilterRow BITSHUFFLE_ALONE{32008, "bitshuffle", "bitshuffle without compression",
                                     FilterStage::COMPRESSION, nullptr, 1, storedSize, bitshuffleRaw, true, nullptr};

const FilterRow* settleBitshuffle(const std::vector<int>& values, size_t elementSize, FilterParams& params) {
  if (values.size() <= BITSHUFFLE_ELEMENT_SIZE) {
    throw Unsupported("bitshuffle filter with " + std::to_string(values.size()) +
                      " client data values: the element size is missing");
  }
  if (static_cast<size_t>(values[BITSHUFFLE_ELEMENT_SIZE]) != elementSize) {
    // The filter writes the datatype's size; elements of another size would
    // not be the dataset's elements.
    throw Unsupported("bitshuffle filter with elements of " + std::to_string(values[BITSHUFFLE_ELEMENT_SIZE]) +
                      " bytes in a dataset of " + std::to_string(elementSize) + "-byte elements");
  }
  // Without a compression value the filter leaves the blocks uncompressed.
  const int compression = values.size() > BITSHUFFLE_COMPRESSION ? values[BITSHUFFLE_COMPRESSION] : 0;
  switch (compression) {
    case BITSHUFFLE_NONE:
      if (values.size() > BITSHUFFLE_BLOCK_SIZE) {
        params.blockElements = static_cast<unsigned>(values[BITSHUFFLE_BLOCK_SIZE]);
      }
      return &BITSHUFFLE_ALONE;
    case BITSHUFFLE_LZ4:
      return &BITSHUFFLE_WITH_LZ4;
    case BITSHUFFLE_ZSTD:
      return &BITSHUFFLE_WITH_ZSTD;
    default:
      throw Unsupported("bitshuffle filter with compression " + std::to_string(compression) + " not supported");
  }
}

}  // namespace

const FilterRow LZ4_ROW{32004, "lz4", "LZ4", FilterStage::COMPRESSION, nullptr, LZ4_RATIO, headerSize, lz4, false,
                        nullptr};
const FilterRow BITSHUFFLE_ROW{32008, "bitshuffle", "bitshuffle", FilterStage::COMPRESSION,
                               settleBitshuffle, 0, nullptr, nullptr, false, nullptr};
const FilterRow ZSTD_ROW{32015, "zstd", "zstd", FilterStage::COMPRESSION, nullptr, ZSTD_RATIO, frameSize, zstd, false,
                         nullptr};
