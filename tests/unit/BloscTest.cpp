// Blosc chunks (filter 32001) made by hand where no writer makes them: the
// block framing, stored streams, and chunks whose sizes or offsets reach past
// their bytes.

#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/FilterPipeline.h"
#include "util/Errors.h"

namespace {

using Bytes = std::vector<char>;

constexpr unsigned BYTE_SHUFFLE = 0x1, MEMCPYED = 0x2, DONT_SPLIT = 0x10, LZ4_CODEC = 1 << 5;

void putLittleEndian(Bytes& bytes, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}
void appendLittleEndian(Bytes& bytes, uint32_t value) {
  bytes.resize(bytes.size() + 4);
  putLittleEndian(bytes, bytes.size() - 4, value);
}

Bytes counts(size_t elements) {
  Bytes data(2 * elements);
  for (size_t i = 0; i < elements; ++i) {
    const auto value = static_cast<uint16_t>(i % 7 == 0 ? 40000 + i : i % 5);
    std::memcpy(&data[2 * i], &value, 2);
  }
  return data;
}

// A Blosc chunk of 2-byte elements in blocks of `blockSize` bytes, each
// block byte-shuffled and one LZ4 stream (or stored, where `stored`).
Bytes bloscChunk(const Bytes& data, size_t blockSize, bool stored = false) {
  const size_t blocks = (data.size() + blockSize - 1) / blockSize;
  Bytes chunk(16 + 4 * blocks);
  chunk[0] = 2;
  chunk[1] = 1;
  chunk[2] = static_cast<char>(BYTE_SHUFFLE | DONT_SPLIT | LZ4_CODEC);
  chunk[3] = 2;
  putLittleEndian(chunk, 4, static_cast<uint32_t>(data.size()));
  putLittleEndian(chunk, 8, static_cast<uint32_t>(blockSize));
  for (size_t block = 0; block < blocks; ++block) {
    putLittleEndian(chunk, 16 + 4 * block, static_cast<uint32_t>(chunk.size()));
    const size_t size = std::min(blockSize, data.size() - block * blockSize);
    const char* in = data.data() + block * blockSize;
    // The byte planes of the whole elements, an odd byte after them as it is.
    Bytes planes(in, in + size);
    const size_t elements = size / 2;
    for (size_t i = 0; i < elements; ++i) {
      planes[i] = in[2 * i];
      planes[elements + i] = in[2 * i + 1];
    }
    Bytes stream(size);
    if (stored) {
      stream = planes;
    } else {
      stream.resize(LZ4_compressBound(static_cast<int>(size)));
      stream.resize(LZ4_compress_default(planes.data(), stream.data(), static_cast<int>(size),
                                         static_cast<int>(stream.size())));
    }
    appendLittleEndian(chunk, static_cast<uint32_t>(stream.size()));
    chunk.insert(chunk.end(), stream.begin(), stream.end());
  }
  putLittleEndian(chunk, 12, static_cast<uint32_t>(chunk.size()));
  return chunk;
}

const FilterPipeline& blosc() {
  static const FilterPipeline pipeline({{32001, "blosc", {2, 2, 2, 0, 5, 1, 1}}}, 2);
  return pipeline;
}

// The chunk decoded into a buffer of `size` bytes, filled with 'x' first.
Bytes decoded(const Bytes& chunk, size_t size) {
  Bytes out(size, 'x');
  BufferSink sink(out.data(), 2);
  blosc().decode(chunk.data(), chunk.size(), 0, size, sink);
  return out;
}

TEST(Blosc, DecodesBlocksOfStreamsCompressedStoredAndAChunkStoredWhole) {
  const Bytes data = counts(1500);
  EXPECT_EQ(decoded(bloscChunk(data, 1024), data.size()), data);
  EXPECT_EQ(decoded(bloscChunk(data, 1024, true), data.size()), data);
  EXPECT_EQ(decoded(bloscChunk(data, 4096), data.size()), data);
  // An odd number of bytes: the last, which fills no element, not shuffled.
  const Bytes odd(data.begin(), data.begin() + 1001);
  Bytes oddOut(odd.size(), 'x');
  const Bytes oddChunk = bloscChunk(odd, 1024);
  const FilterPipeline bytes({{32001, "blosc", {2, 2, 2, 0, 5, 1, 1}}}, 1);
  BufferSink sink(oddOut.data(), 1);
  bytes.decode(oddChunk.data(), oddChunk.size(), 0, odd.size(), sink);
  EXPECT_EQ(oddOut, odd);

  // Stored whole: the bytes follow the header.
  Bytes whole = bloscChunk(data, 1024);
  whole.resize(16 + data.size());
  std::copy(data.begin(), data.end(), whole.begin() + 16);
  whole[2] = static_cast<char>(MEMCPYED);
  putLittleEndian(whole, 12, static_cast<uint32_t>(whole.size()));
  EXPECT_EQ(decoded(whole, data.size()), data);
}

// Every damage fails the chunk as Damaged, the frame left as it was where
// the framing is broken, never read or written past a buffer.
TEST(Blosc, DamagedChunksFailBeforeTheyWriteAndNeverReachPastTheirBytes) {
  const Bytes data = counts(1500);
  const Bytes good = bloscChunk(data, 1024);
  const size_t firstStream = 16 + 4 * 3;
  auto with = [&](size_t at, uint32_t value) {
    Bytes chunk = good;
    putLittleEndian(chunk, at, value);
    return chunk;
  };
  auto cut = [&](size_t size) {
    Bytes chunk(good.begin(), good.begin() + size);
    putLittleEndian(chunk, 12, static_cast<uint32_t>(size));
    return chunk;
  };
  Bytes splitOdd = with(8, 1023);
  splitOdd[2] = static_cast<char>(BYTE_SHUFFLE | LZ4_CODEC);
  Bytes memcpyedShort = good;
  memcpyedShort[2] = static_cast<char>(MEMCPYED);
  const struct {
    const char* damage;
    Bytes chunk;
    bool framing;  // found before anything is written
  } cases[] = {
      {"shorter than its header", Bytes(good.begin(), good.begin() + 15), true},
      {"cut inside the block offsets", cut(20), true},
      {"cut inside a stream", cut(good.size() - 10), true},
      {"announcing more bytes than stored", with(12, static_cast<uint32_t>(good.size() + 1)), true},
      {"a block offset past the end", with(16 + 4, static_cast<uint32_t>(good.size() + 1)), true},
      {"a block offset inside the offsets", with(16, 16), true},
      {"a stream size past the end", with(firstStream, 0x7FFFFFF0), true},
      {"a block size of 0", with(8, 0), true},
      {"more blocks than offsets fit", with(8, 2), true},
      {"split into streams of parts of elements", splitOdd, true},
      {"stored as it is but too short", memcpyedShort, true},
      {"a corrupt stream", with(firstStream + 4, 0xFFFFFFFF), false},
  };
  for (const auto& c : cases) {
    Bytes out(data.size(), 'x');
    BufferSink sink(out.data(), 2);
    EXPECT_THROW(blosc().decode(c.chunk.data(), c.chunk.size(), 0, data.size(), sink), Damaged) << c.damage;
    if (c.framing) {
      EXPECT_EQ(out, Bytes(data.size(), 'x')) << c.damage;
    }
  }
  // A chunk announcing another size than the chunk's fails before decoding.
  const Bytes other = with(4, static_cast<uint32_t>(data.size() - 2));
  EXPECT_THROW(blosc().checkSize(other.data(), other.size(), 0, data.size()), Damaged);
}

TEST(Blosc, RefusesCodecsItDoesNotDecode) {
  const Bytes data = counts(100);
  Bytes snappy = bloscChunk(data, 1024);
  snappy[2] = static_cast<char>(BYTE_SHUFFLE | DONT_SPLIT | 2 << 5);
  Bytes unknown = snappy;
  unknown[2] = static_cast<char>(BYTE_SHUFFLE | DONT_SPLIT | 6 << 5);
  for (const Bytes& chunk : {snappy, unknown}) {
    Bytes out(data.size());
    BufferSink sink(out.data(), 2);
    EXPECT_THROW(blosc().decode(chunk.data(), chunk.size(), 0, data.size(), sink), Unsupported);
  }
}

}  // namespace
