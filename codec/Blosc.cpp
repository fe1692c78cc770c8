// The Blosc filter (id 32001): each chunk is one Blosc (version 1 format)
// buffer.
//
// A buffer starts with a 16-byte header: the format version (1 byte), the
// version of its codec's format (1), flags (1), the type size T (1), then
// little-endian 32-bit integers: the decoded size N, the block size B and the
// whole buffer's size with the header. The flags: bit 0 byte shuffle, bit 1
// stored as it is (the N bytes follow the header), bit 2 bitshuffle, bit 4
// blocks not split, bits 5-7 the codec (0 BloscLZ, 1 LZ4, 2 Snappy, 3 zlib,
// 4 zstd).
//
// Otherwise the N bytes decode in ceil(N / B) blocks, the last one of what is
// left; after the header, each block's offset in the buffer (32-bit
// little-endian). A block is T streams of B / T bytes where it is split (its
// flag clear, T at most 16, at least 128 elements in a block, and not the
// last, partial block), else one stream of its size; each stream is its
// 32-bit little-endian stored size C and C bytes, stored as they are where C
// is the stream's decoded size. Then the block is unshuffled:
//   byte shuffle: the byte planes of its whole elements, put together, the
//     bytes after them that fill no element left as they are;
//   bitshuffle: the bits of its elements, untransposed (codec/BitUntranspose.h),
//     in format version 2 only a block of a multiple of 8 elements (any other
//     is stored as it is), from version 3 on the elements of the multiple of
//     8 below their number, the bytes after them left as they are.
//
// The HDF5 filter's client data: the filter's revision, the Blosc version,
// the type size, the chunk's size in bytes, then (where set) the compression
// level, the shuffle and the compressor (numbered apart from the codecs of
// the flags: 0 BloscLZ, 1 LZ4, 2 LZ4HC, 3 Snappy, 4 zlib, 5 zstd).

#include <algorithm>
#include <cstring>
#include <string>

#include "codec/BitUntranspose.h"
#include "codec/ContextPool.h"
#include "codec/Decode.h"
#include "codec/FilterRows.h"
#include "util/Errors.h"

namespace {

constexpr size_t HEADER = 16;

constexpr unsigned BYTE_SHUFFLE = 0x1;
constexpr unsigned MEMCPYED = 0x2;
constexpr unsigned BIT_SHUFFLE = 0x4;
constexpr unsigned DONT_SPLIT = 0x10;

constexpr unsigned BLOSCLZ = 0;
constexpr unsigned LZ4 = 1;
constexpr unsigned SNAPPY = 2;
constexpr unsigned ZLIB = 3;
constexpr unsigned ZSTD = 4;

constexpr size_t MAX_SPLITS = 16;
constexpr size_t MIN_SPLIT_ELEMENTS = 128;

// The client data value of the compressor, and the compressor of Snappy
// (0 BloscLZ, 1 LZ4, 2 LZ4HC, 3 Snappy, 4 zlib, 5 zstd).
constexpr size_t COMPRESSOR = 6;
constexpr int SNAPPY_COMPRESSOR = 3;

// A stream holds at most what a zstd stream of its size can decode to.
constexpr uint64_t BLOSC_RATIO = 32768;

uint32_t littleEndian32(const char* bytes) {
  uint32_t value = 0;
  for (size_t i = 4; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

const char* codecName(unsigned codec) {
  switch (codec) {
    case BLOSCLZ:
      return "BloscLZ";
    case LZ4:
      return "LZ4";
    case SNAPPY:
      return "Snappy";
    case ZLIB:
      return "zlib";
    case ZSTD:
      return "zstd";
    default:
      return nullptr;
  }
}

// Decodes a BloscLZ stream of `inSize` bytes into exactly `size` bytes.
// Tokens: the first byte's low 5 bits, and every later byte whose top 3 bits
// are 0, is a literal run of its value + 1 bytes, which follow. Any other
// token byte c is a match: its length is (c >> 5) + 2, where c >> 5 is 7 the
// bytes that follow are added to it up to and including the first that is
// not 255; its distance back is ((c & 31) << 8) + d + 1 with the next byte
// d, and where c & 31 is 31 and d is 255, the next two bytes (big-endian)
// + 8192.
void decodeBloscLz(const char* in, size_t inSize, char* out, size_t size) {
  const auto* ip = reinterpret_cast<const unsigned char*>(in);
  const unsigned char* const end = ip + inSize;
  auto* op = reinterpret_cast<unsigned char*>(out);
  unsigned char* const begin = op;
  unsigned char* const limit = op + size;
  auto fail = [&](const char* why) {
    throw Damaged(std::string("BloscLZ stream of ") + std::to_string(inSize) + " bytes for " + std::to_string(size) +
                  " decoded bytes " + why);
  };
  if (inSize == 0) fail("is empty");
  unsigned token = *ip++ & 31u;
  for (;;) {
    if (token < 32) {
      const size_t run = token + 1;
      if (run > static_cast<size_t>(end - ip)) fail("reaches past its end");
      if (run > static_cast<size_t>(limit - op)) fail("decodes to more");
      std::memcpy(op, ip, run);
      op += run;
      ip += run;
    } else {
      size_t length = (token >> 5) + 2;
      size_t distance = (token & 31u) << 8;
      if ((token >> 5) == 7) {
        unsigned byte;
        do {
          if (ip == end) fail("reaches past its end");
          byte = *ip++;
          length += byte;
        } while (byte == 255);
      }
      if (ip == end) fail("reaches past its end");
      const unsigned low = *ip++;
      if (low == 255 && distance == (31u << 8)) {
        if (end - ip < 2) fail("reaches past its end");
        distance = (size_t{ip[0]} << 8 | ip[1]) + 8191;
        ip += 2;
      } else {
        distance += low;
      }
      distance += 1;
      if (distance > static_cast<size_t>(op - begin)) fail("refers to bytes before its start");
      if (length > static_cast<size_t>(limit - op)) fail("decodes to more");
      const unsigned char* from = op - distance;
      if (distance >= length) {
        std::memcpy(op, from, length);
        op += length;
      } else {
        // The copy overlaps what it writes: byte by byte.
        for (size_t i = 0; i < length; ++i) *op++ = *from++;
      }
    }
    if (ip == end) break;
    token = *ip++;
  }
  if (op != limit) fail("decodes to fewer");
}

// Decodes one stream of `storedSize` bytes of codec `codec` into exactly
// `size` bytes.
void decodeStream(unsigned codec, const char* in, size_t storedSize, char* out, size_t size) {
  switch (codec) {
    case BLOSCLZ:
      return decodeBloscLz(in, storedSize, out, size);
    case LZ4:
      return decodeLz4Block(in, storedSize, out, size);
    case ZLIB:
      return inflateZlibStream(in, storedSize, out, size);
    case ZSTD:
      return decodeZstdFrame(in, storedSize, out, size);
    default:
      throw Unsupported(std::string("blosc filter with the ") + codecName(codec) + " codec not supported");
  }
}

// A Blosc buffer's header, checked against the stored bytes.
struct Header {
  unsigned version;
  unsigned flags;
  size_t typesize;
  size_t decodedSize;
  size_t blockSize;
  size_t size;  // the buffer's, at most the stored chunk's

  unsigned codec() const { return flags >> 5; }
  size_t blocks() const { return decodedSize == 0 ? 0 : (decodedSize - 1) / blockSize + 1; }
  size_t blockBytes(size_t block) const { return std::min(blockSize, decodedSize - block * blockSize); }
  bool split(size_t block) const {
    return (flags & DONT_SPLIT) == 0 && typesize <= MAX_SPLITS && blockSize / typesize >= MIN_SPLIT_ELEMENTS &&
           blockBytes(block) == blockSize;
  }
};

// The header at `in` (`inSize` bytes of a stored chunk of `storedSize`).
Header readHeader(const char* in, size_t inSize, uint64_t storedSize) {
  if (inSize < HEADER) {
    throw Damaged("blosc chunk of " + std::to_string(inSize) + " bytes is shorter than its header");
  }
  Header header{static_cast<unsigned char>(in[0]), static_cast<unsigned char>(in[2]),
                static_cast<unsigned char>(in[3]), littleEndian32(in + 4), littleEndian32(in + 8),
                littleEndian32(in + 12)};
  if (header.size > storedSize || header.size < HEADER) {
    throw Damaged("blosc chunk of " + std::to_string(storedSize) + " bytes announces " + std::to_string(header.size) +
                  " bytes");
  }
  return header;
}

// The first bytes of a Blosc buffer announce its decoded size.
uint64_t announcedSize(const char* head, size_t headSize, uint64_t storedSize, uint64_t) {
  return readHeader(head, headSize, storedSize).decodedSize;
}

// Walks the blocks of a buffer that is not stored as it is, calling
// visit(block, first byte, decoded size, stream, stored size, stored plainly)
// for every stream of every block.
template <typename Visit>
void forEachStream(const char* in, const Header& header, Visit visit) {
  const size_t blocks = header.blocks();
  if (blocks > (header.size - HEADER) / 4) {
    throw Damaged("blosc chunk of " + std::to_string(header.size) + " bytes is too short for the offsets of its " +
                  std::to_string(blocks) + " blocks");
  }
  const size_t dataStart = HEADER + 4 * blocks;
  for (size_t block = 0; block < blocks; ++block) {
    size_t at = littleEndian32(in + HEADER + 4 * block);
    if (at < dataStart || at > header.size) {
      throw Damaged("blosc block " + std::to_string(block) + " starts at byte " + std::to_string(at) +
                    " outside the chunk's " + std::to_string(header.size) + " bytes");
    }
    const size_t bytes = header.blockBytes(block);
    const size_t streams = header.split(block) ? header.typesize : 1;
    if (bytes % streams != 0) {
      throw Damaged("blosc block of " + std::to_string(bytes) + " bytes split into " + std::to_string(streams) +
                    " streams");
    }
    const size_t streamBytes = bytes / streams;
    for (size_t stream = 0; stream < streams; ++stream) {
      if (header.size - at < 4) throw Damaged("blosc stream reaches past the end of the chunk");
      const size_t stored = littleEndian32(in + at);
      at += 4;
      if (stored > header.size - at) throw Damaged("blosc stream reaches past the end of the chunk");
      visit(block * header.blockSize + stream * streamBytes, streamBytes, in + at, stored);
      at += stored;
    }
  }
}

// Unshuffles the `size` bytes of a block at `in` into `out`.
void unshuffleBlock(const Header& header, const char* in, char* out, size_t size) {
  const size_t elements = size / header.typesize;
  size_t done = 0;
  if ((header.flags & BYTE_SHUFFLE) != 0) {
    BufferSink sink(out, header.typesize);
    decodeShuffledChunk(in, elements, header.typesize, sink);
    done = elements * header.typesize;
  } else if (header.version <= 2) {
    if (elements % 8 == 0) {
      bitUntranspose(in, out, elements, header.typesize);
      done = size;
    }
  } else {
    const size_t whole = elements / 8 * 8;
    bitUntranspose(in, out, whole, header.typesize);
    done = whole * header.typesize;
  }
  std::memcpy(out + done, in + done, size - done);
}

void decodeBlosc(const FilterParams& params, const char* in, size_t inSize, size_t, ElementSink& sink, size_t,
                 size_t, const BlockStart*) {
  const Header header = readHeader(in, inSize, inSize);
  const size_t elements = header.decodedSize / params.elementSize;
  if (header.decodedSize % params.elementSize != 0) throw Damaged("Non integer number of elements");
  if ((header.flags & MEMCPYED) != 0) {
    if (header.size - HEADER < header.decodedSize) {
      throw Damaged("blosc chunk of " + std::to_string(header.size) + " bytes is too short for its " +
                    std::to_string(header.decodedSize) + " bytes stored as they are");
    }
    return sink.put(0, elements, in + HEADER);
  }
  if (codecName(header.codec()) == nullptr) {
    throw Unsupported("blosc filter with codec " + std::to_string(header.codec()) + " not supported");
  }
  const bool shuffled = (header.flags & (BYTE_SHUFFLE | BIT_SHUFFLE)) != 0;
  if (header.decodedSize != 0 && header.blockSize == 0) throw Damaged("blosc chunk with a block size of 0");
  if (header.typesize == 0) throw Damaged("blosc chunk of 0-byte elements");
  if ((header.flags & BYTE_SHUFFLE) != 0 && (header.flags & BIT_SHUFFLE) != 0) {
    throw Unsupported("blosc chunk with both byte shuffle and bitshuffle not supported");
  }
  // The framing of every block, checked before anything is decoded.
  forEachStream(in, header, [](size_t, size_t, const char*, size_t) {});
  if (elements == 0) return;
  char* room = sink.place(0, elements);
  const size_t blockSize = std::min(header.blockSize, header.decodedSize);
  const BufferPool::Lease scratch(decodeBuffers(), shuffled ? blockSize : 0);
  char* target = shuffled ? scratch.data() : room;
  size_t block = SIZE_MAX;  // the block decoded into the scratch buffer
  auto unshuffle = [&]() {
    if (!shuffled || block == SIZE_MAX) return;
    unshuffleBlock(header, scratch.data(), room + block * header.blockSize, header.blockBytes(block));
  };
  forEachStream(in, header, [&](size_t first, size_t size, const char* stored, size_t storedSize) {
    const size_t inBlock = first / header.blockSize;
    if (inBlock != block) {
      unshuffle();
      block = inBlock;
    }
    char* out = shuffled ? target + (first - block * header.blockSize) : target + first;
    if (storedSize == size) {
      std::memcpy(out, stored, size);
    } else {
      decodeStream(header.codec(), stored, storedSize, out, size);
    }
  });
  unshuffle();
  sink.put(0, elements, room);
}

const FilterRow* settleBlosc(const std::vector<int>& values, size_t, FilterParams&) {
  if (values.size() > COMPRESSOR && values[COMPRESSOR] == SNAPPY_COMPRESSOR) {
    throw Unsupported("blosc filter with the Snappy codec not supported");
  }
  return &BLOSC_ROW;
}

}  // namespace

const FilterRow BLOSC_ROW{32001, "blosc", "Blosc", FilterStage::COMPRESSION, settleBlosc, BLOSC_RATIO,
                          announcedSize, decodeBlosc, false, nullptr};
