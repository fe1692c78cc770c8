/*
 * Turns one stored chunk into its plain elements, for chunks packed with LZ4 alone or with
 * bitshuffle plus LZ4. Both decoders parse the header first, check the caller's capacity, set
 * outSize to the announced size, and then walk the blocks through one StoredBytes cursor, so
 * stored data is consumed strictly in order. The LZ4 path writes straight to the output, while the
 * bitshuffle path decodes each block into a scratch buffer and untransposes it from there.
 */
#include "data/Decode.h"

#include <lz4.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/BitUntranspose.h"

namespace {

constexpr size_t HEADER_SIZE = 12;

// The cast to unsigned char keeps a byte of 0x80 or more from sign-extending into the higher bits;
// the bytes 00 00 01 02 give 258.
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
    throw std::runtime_error("compressed chunk of " + std::to_string(inSize) + " bytes is shorter than its header");
  }
  return {readBigEndian(in, 8), readBigEndian(in + 8, 4)};
}

// The stored bytes behind the header, taken from the front and never beyond
// the stored chunk.
class StoredBytes {
 public:
  // Needs inSize of at least HEADER_SIZE, or the subtraction wraps; both decoders call readHeader
  // first, which throws on shorter input.
  StoredBytes(const char* in, size_t inSize) : next_(in + HEADER_SIZE), remaining_(inSize - HEADER_SIZE) {}

  const char* take(size_t count) {
    if (count > remaining_) throw std::runtime_error("compressed block reaches past the end of the stored chunk");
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
  if (storedSize > INT_MAX || size > INT_MAX) throw std::runtime_error("LZ4 block larger than 2 GiB");
  const int result = LZ4_decompress_safe(payload, out, static_cast<int>(storedSize), static_cast<int>(size));
  // LZ4 returns a negative number for malformed input; a block that decodes short is refused too,
  // as the bytes after it would go unset.
  if (result < 0 || static_cast<size_t>(result) != size) {
    throw std::runtime_error("DCompression: Decompressed size of " + std::to_string(size) + " bytes expected. Got " +
                             std::to_string(result) + " bytes.\n");
  }
}

void checkCapacity(uint64_t decodedSize, size_t outSize) {
  if (decodedSize > outSize) throw std::runtime_error("DCompression: outBufferSize too small");
}

}  // namespace

uint64_t decodedChunkSize(const char* in, size_t inSize) { return readHeader(in, inSize).decodedSize; }

void lz4Decode(const char* in, size_t inSize, char* out, size_t& outSize) {
  const ChunkHeader header = readHeader(in, inSize);
  checkCapacity(header.decodedSize, outSize);
  outSize = header.decodedSize;
  // With a block size of 0 the loop below would never advance; an empty chunk passes, as the loop
  // does not run.
  if (header.blockSize == 0 && header.decodedSize != 0) throw std::runtime_error("LZ4 chunk with a block size of 0");
  StoredBytes stored(in, inSize);
  for (size_t done = 0; done < outSize;) {
    const size_t size = std::min<uint64_t>(header.blockSize, outSize - done);
    size_t storedSize;
    const char* payload = stored.takeBlock(storedSize);
    if (storedSize == size) {
      std::memcpy(out + done, payload, size);
    } else {
      decodeLz4Block(payload, storedSize, out + done, size);
    }
    done += size;
  }
}

void bshufUncompressLz4(const char* in, size_t inSize, char* out, size_t& outSize, size_t elementSize) {
  const ChunkHeader header = readHeader(in, inSize);
  checkCapacity(header.decodedSize, outSize);
  if (elementSize == 0) throw std::runtime_error("bitshuffle element size of 0");
  if (header.decodedSize % elementSize != 0) throw std::runtime_error("Non integer number of elements");
  outSize = header.decodedSize;
  const size_t elements = outSize / elementSize;
  size_t blockElements = header.blockSize / elementSize;
  // A header block size of 0, or below one element, selects the default.
  if (blockElements == 0) blockElements = bitshuffleDefaultBlockElements(elementSize);
  if (blockElements % 8 != 0) {
    throw std::runtime_error("bitshuffle block of " + std::to_string(blockElements) + " elements not a multiple of 8");
  }

  StoredBytes stored(in, inSize);
  // Sized by the smaller count, so a large block size in the header cannot allocate more than the
  // decoded size.
  std::vector<char> scratch(std::min(blockElements, elements) * elementSize);
  char* next = out;
  auto decodeBlock = [&](size_t count) {
    size_t storedSize;
    const char* payload = stored.takeBlock(storedSize);
    decodeLz4Block(payload, storedSize, scratch.data(), count * elementSize);
    bitUntranspose(scratch.data(), next, count, elementSize);
    next += count * elementSize;
  };
  for (size_t block = 0; block < elements / blockElements; ++block) decodeBlock(blockElements);
  // Never wraps, because blockElements is a multiple of 8: 1003 elements in blocks of 512 leave
  // 491 - 3 = 488 here and 3 for the plain tail.
  const size_t lastBlock = elements % blockElements - elements % 8;
  if (lastBlock != 0) decodeBlock(lastBlock);
  const size_t leftover = elements % 8 * elementSize;
  const char* rest = stored.take(leftover);
  // An empty chunk may come with no buffer at all: memcpy must not see it.
  if (leftover != 0) std::memcpy(next, rest, leftover);
}
