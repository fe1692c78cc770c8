#include "codec/Decode.h"

#include <lz4.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/BitUntranspose.h"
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
  StoredBytes(const char* in, size_t inSize) : next_(in + HEADER_SIZE), remaining_(inSize - HEADER_SIZE) {}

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

 private:
  const char* next_;
  size_t remaining_;
};

// Decodes the raw LZ4 block of `storedSize` bytes into exactly `size` bytes.
void decodeLz4Block(const char* payload, size_t storedSize, char* out, size_t size) {
  if (storedSize > INT_MAX || size > INT_MAX) throw Damaged("LZ4 block larger than 2 GiB");
  const int result = LZ4_decompress_safe(payload, out, static_cast<int>(storedSize), static_cast<int>(size));
  if (result < 0 || static_cast<size_t>(result) != size) {
    throw Damaged("DCompression: Decompressed size of " + std::to_string(size) + " bytes expected. Got " +
                             std::to_string(result) + " bytes.\n");
  }
}

// The number of elements of `elementSize` bytes a chunk decodes to.
size_t elementCount(const ChunkHeader& header, size_t elementSize) {
  if (elementSize == 0) throw Damaged("element size of 0");
  if (header.decodedSize % elementSize != 0) throw Damaged("Non integer number of elements");
  return header.decodedSize / elementSize;
}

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

  // Calls visit(payload, stored size, first element, elements) for every
  // compressed block, in order; returns the elements stored as they are
  // after the blocks. With `until`, stops before the first block that starts
  // at or after element `until` (returning nothing when it stopped).
  template <typename Visit>
  const char* forEach(const char* in, size_t inSize, size_t elementSize, Visit visit,
                      size_t until = SIZE_MAX) const {
    StoredBytes stored(in, inSize);
    size_t first = 0;
    auto next = [&](size_t count) {
      size_t storedSize;
      const char* payload = stored.takeBlock(storedSize);
      visit(payload, storedSize, first, count);
      first += count;
    };
    for (size_t block = 0; block < elements / blockElements; ++block) {
      if (first >= until) return nullptr;
      next(blockElements);
    }
    const size_t lastBlock = elements % blockElements - elements % 8;
    if (first >= until) return nullptr;
    if (lastBlock != 0) next(lastBlock);
    return stored.take(elements % 8 * elementSize);
  }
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
  const size_t elements = elementCount(header, elementSize);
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

void decodeBitshuffleChunk(const char* in, size_t inSize, size_t elementSize, ElementSink& sink) {
  decodeBitshuffleChunkPart(in, inSize, elementSize, sink, 0, SIZE_MAX);
}

void decodeBitshuffleChunkPart(const char* in, size_t inSize, size_t elementSize, ElementSink& sink, size_t from,
                               size_t count) {
  const ChunkHeader header = readHeader(in, inSize);
  const size_t elements = elementCount(header, elementSize);
  size_t blockElements = header.blockSize / elementSize;
  if (blockElements == 0) blockElements = bitshuffleDefaultBlockElements(elementSize);
  if (blockElements % 8 != 0) {
    throw Damaged("bitshuffle block of " + std::to_string(blockElements) + " elements not a multiple of 8");
  }
  const BitshuffleBlocks blocks{elements, blockElements};
  const size_t to = count < elements - std::min(from, elements) ? from + count : elements;
  auto wanted = [&](size_t first, size_t n) { return first < to && first + n > from; };
  // The walk over the blocks' sizes meets each size in a cache line of its
  // own, which it cannot read before the one before it: the lines up to
  // FRAMING_READ_AHEAD bytes ahead are asked for early (the decoding reads
  // them next anyway), so the walk does not wait for memory at every block.
  size_t asked = 0;  // the lines before this offset have been asked for
  blocks.forEach(in, inSize, elementSize, [&](const char* payload, size_t storedSize, size_t first, size_t n) {
    if (!wanted(first, n)) return;
    const size_t at = static_cast<size_t>(payload - in);
    const size_t ahead = std::min(at + storedSize + FRAMING_READ_AHEAD, inSize);
    for (asked = std::max(asked, at); asked < ahead; asked += CACHE_LINE) __builtin_prefetch(in + asked);
  }, to);

  // One block's LZ4 output, untransposed into the sink's room.
  std::vector<char> scratch(std::min(blockElements, elements) * elementSize);
  const char* rest = blocks.forEach(in, inSize, elementSize,
                                    [&](const char* payload, size_t storedSize, size_t first, size_t n) {
                                      if (!wanted(first, n)) return;
                                      decodeLz4Block(payload, storedSize, scratch.data(), n * elementSize);
                                      char* room = sink.place(first, n);
                                      bitUntranspose(scratch.data(), room, n, elementSize);
                                      sink.put(first, n, room);
                                    },
                                    to);
  const size_t leftover = elements % 8;
  if (rest != nullptr && leftover != 0 && wanted(elements - leftover, leftover)) {
    sink.put(elements - leftover, leftover, rest);
  }
}
