#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/Decode.h"
#include "data/ChunkIndex.h"
#include "data/H5File.h"
#include "hdf5/H5DataLayoutMsg.h"
#include "hdf5/H5DataspaceMsg.h"
#include "plugin/frame_conversion.h"
#include "support/buffer_decoders.h"
#include "support/expected_frames.h"
#include "support/fixtures.h"
#include "support/header_messages.h"
#include "util/Errors.h"

// The bitshuffle library's own encoder and decoder, to compare with.
extern "C" int64_t bshuf_compress_lz4(const void* in, void* out, size_t size, size_t elem_size, size_t block_size);
extern "C" size_t bshuf_compress_lz4_bound(size_t size, size_t elem_size, size_t block_size);
extern "C" int64_t bshuf_decompress_lz4(const void* in, void* out, size_t size, size_t elem_size, size_t block_size);
extern "C" size_t bshuf_default_block_size(size_t elem_size);

namespace {

using Bytes = std::vector<char>;

void appendBigEndian(Bytes& bytes, uint64_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift));
}

Bytes header(uint64_t decodedSize, uint32_t blockSize) {
  Bytes bytes;
  appendBigEndian(bytes, decodedSize, 8);
  appendBigEndian(bytes, blockSize, 4);
  return bytes;
}

void appendBlock(Bytes& bytes, const Bytes& payload) {
  appendBigEndian(bytes, payload.size(), 4);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
}

// Pixel-like data: small counts, a few large ones, so that it compresses.
Bytes sampleData(size_t size, unsigned seed) {
  Bytes data(size);
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    data[i] = static_cast<char>((state >> 16) % 7 == 0 ? state >> 24 : (state >> 20) % 3);
  }
  return data;
}

// An LZ4-filter chunk as the HDF5 filter writes it: every block compressed,
// stored plainly where compression does not make it smaller.
Bytes lz4Chunk(const Bytes& data, uint32_t blockSize) {
  Bytes chunk = header(data.size(), blockSize);
  for (size_t start = 0; start < data.size(); start += blockSize) {
    const int size = static_cast<int>(std::min<size_t>(blockSize, data.size() - start));
    Bytes compressed(static_cast<size_t>(LZ4_compressBound(size)));
    const int stored =
        LZ4_compress_default(data.data() + start, compressed.data(), size, static_cast<int>(compressed.size()));
    if (stored <= 0 || stored >= size) {
      appendBlock(chunk,
                  Bytes(data.begin() + static_cast<long>(start), data.begin() + static_cast<long>(start) + size));
    } else {
      compressed.resize(static_cast<size_t>(stored));
      appendBlock(chunk, compressed);
    }
  }
  return chunk;
}

// A bitshuffle-LZ4 chunk as the bitshuffle filter writes it, in blocks of
// `blockElements` elements.
Bytes bitshuffleChunk(const Bytes& data, size_t elementSize, size_t blockElements) {
  const size_t elements = data.size() / elementSize;
  Bytes chunk = header(data.size(), static_cast<uint32_t>(blockElements * elementSize));
  chunk.resize(12 + bshuf_compress_lz4_bound(elements, elementSize, blockElements));
  const int64_t written = bshuf_compress_lz4(data.data(), chunk.data() + 12, elements, elementSize, blockElements);
  if (written < 0) throw std::runtime_error("bitshuffle could not compress");
  chunk.resize(12 + static_cast<size_t>(written));
  return chunk;
}

std::string failure(void (*decode)(const Bytes&, Bytes&), const Bytes& chunk, Bytes& out) {
  try {
    decode(chunk, out);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no failure";
}

void decodeLz4(const Bytes& chunk, Bytes& out) {
  size_t size = out.size();
  lz4Decode(chunk.data(), chunk.size(), out.data(), size);
  out.resize(size);
}

template <size_t ElementSize>
void decodeBitshuffle(const Bytes& chunk, Bytes& out) {
  size_t size = out.size();
  bshufUncompressLz4(chunk.data(), chunk.size(), out.data(), size, ElementSize);
  out.resize(size);
}

TEST(Lz4Chunk, DecodesEveryBlockToItsPlaceWhetherCompressedOrStoredPlainly) {
  struct Case {
    size_t size;
    uint32_t blockSize;
  };
  for (const Case& c : {Case{10, 4}, Case{8192, 8192}, Case{100000, 8192}, Case{65536, 1000}, Case{1, 16}}) {
    const Bytes data = sampleData(c.size, static_cast<unsigned>(c.size));
    Bytes out(c.size);
    decodeLz4(lz4Chunk(data, c.blockSize), out);
    EXPECT_EQ(out, data) << c.size << " bytes in blocks of " << c.blockSize;
  }
}

TEST(Lz4Chunk, TenBytesInBlocksOfFourDecodeToFourFourAndTwo) {
  Bytes chunk = header(10, 4);
  appendBlock(chunk, {'a', 'b', 'c', 'd'});        // stored plainly: its size is the block's
  appendBlock(chunk, {0x40, 'e', 'f', 'g', 'h'});  // an LZ4 block of four literals
  appendBlock(chunk, {0x20, 'i', 'j'});            // the last block holds the remaining two bytes
  Bytes out(10);
  decodeLz4(chunk, out);
  EXPECT_EQ(std::string(out.begin(), out.end()), "abcdefghij");
}

TEST(Lz4Chunk, ABlockAsLongAsItsDecodedSizeIsCopiedEvenIfItWouldDecode) {
  Bytes chunk = header(2, 2);
  appendBlock(chunk, {0x10, 'A'});  // as LZ4 this would be the single byte 'A'
  Bytes out(2);
  decodeLz4(chunk, out);
  EXPECT_EQ(out, (Bytes{0x10, 'A'}));
}

TEST(Lz4Chunk, FillsOnlyTheDecodedSizeOfALargerBuffer) {
  const Bytes data = sampleData(100, 1);
  Bytes out(150, 'x');
  size_t size = out.size();
  const Bytes chunk = lz4Chunk(data, 64);
  lz4Decode(chunk.data(), chunk.size(), out.data(), size);
  EXPECT_EQ(size, 100u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  EXPECT_EQ(Bytes(out.begin() + 100, out.end()), Bytes(50, 'x'));
}

TEST(Lz4Chunk, AnEmptyChunkProducesNothing) {
  Bytes out(4, 'x');
  size_t size = out.size();
  const Bytes chunk = header(0, 0);
  lz4Decode(chunk.data(), chunk.size(), out.data(), size);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(out, Bytes(4, 'x'));
}

// A dataset with an extent of 0 reads into an empty buffer, which may be a
// null pointer: neither decoder may hand it on to memcpy (the sanitizer build
// stops at that).
TEST(CompressedChunk, AnEmptyChunkDecodesIntoNoBufferAtAll) {
  const Bytes chunk = header(0, 0);
  size_t size = 0;
  lz4Decode(chunk.data(), chunk.size(), nullptr, size);
  EXPECT_EQ(size, 0u);
  bshufUncompressLz4(chunk.data(), chunk.size(), nullptr, size, 2);
  EXPECT_EQ(size, 0u);
}

TEST(Lz4Chunk, RefusesChunksItCannotDecodeWithinTheirBytes) {
  const Bytes good = lz4Chunk(sampleData(1000, 2), 256);
  Bytes corrupt = good;
  std::fill(corrupt.begin() + 16, corrupt.begin() + 24, static_cast<char>(0xFF));  // literal runs past the block
  Bytes zeroBlocks = header(10, 0);
  Bytes oversized = header(10, 10);
  appendBlock(oversized, Bytes(3, 0x30));
  oversized[12 + 3] = 100;  // the block's size runs past the chunk
  struct Case {
    const char* what;
    Bytes chunk;
    size_t capacity;
    std::string message;
  };
  const std::vector<Case> cases{
      {"decoded size larger than the buffer", good, 999, "DCompression: outBufferSize too small"},
      {"corrupt payload", corrupt, 1000, ""},
      {"block size 0", zeroBlocks, 10, "LZ4 chunk with a block size of 0"},
      {"block past the stored chunk", oversized, 10, "compressed block reaches past the end of the stored chunk"},
      {"shorter than the header", Bytes(good.begin(), good.begin() + 11), 1000,
       "compressed chunk of 11 bytes is shorter than its header"},
  };
  for (const Case& c : cases) {
    Bytes out(c.capacity, 'x');
    const std::string message = failure(decodeLz4, c.chunk, out);
    if (c.message.empty()) {
      EXPECT_EQ(message.rfind("DCompression: Decompressed size of 256 bytes expected. Got ", 0), 0u) << c.what;
    } else {
      EXPECT_EQ(message, c.message) << c.what;
    }
  }
  Bytes out(999, 'x');
  failure(decodeLz4, good, out);
  EXPECT_EQ(out, Bytes(999, 'x')) << "a chunk too large for the buffer writes nothing";
}

TEST(BitshuffleChunk, DecodesLikeTheBitshuffleLibrary) {
  struct Case {
    size_t elements;
    size_t elementSize;
    size_t blockElements;  // 0: the library's default
  };
  const std::vector<Case> cases{
      {128, 4, 0},    // 512 bytes of four-byte elements
      {65536, 2, 0},  // a frame of 256 x 256 two-byte pixels
      {1003, 2, 0},   // three elements left over after the last multiple of 8
      {5, 4, 0},      // fewer than 8 elements: all left over, no block
      {4109, 1, 64},  // many full blocks, a partial block and leftovers
      {333, 8, 16},   // eight-byte elements
      {100000, 4, 0},
  };
  for (const Case& c : cases) {
    const Bytes data = sampleData(c.elements * c.elementSize, static_cast<unsigned>(c.elements));
    const size_t blockElements = c.blockElements != 0 ? c.blockElements : bshuf_default_block_size(c.elementSize);
    const Bytes chunk = bitshuffleChunk(data, c.elementSize, blockElements);
    Bytes out(data.size());
    size_t size = out.size();
    bshufUncompressLz4(chunk.data(), chunk.size(), out.data(), size, c.elementSize);
    Bytes library(data.size());
    ASSERT_EQ(bshuf_decompress_lz4(chunk.data() + 12, library.data(), c.elements, c.elementSize, blockElements),
              static_cast<int64_t>(chunk.size() - 12));
    EXPECT_EQ(size, data.size());
    EXPECT_EQ(out, library) << c.elements << " elements of " << c.elementSize << " bytes";
    EXPECT_EQ(out, data) << c.elements << " elements of " << c.elementSize << " bytes";
  }
}

TEST(BitshuffleChunk, ABlockSizeOfZeroMeansTheLibraryDefault) {
  const Bytes data = sampleData(20000, 3);
  Bytes chunk = bitshuffleChunk(data, 2, bshuf_default_block_size(2));
  std::fill(chunk.begin() + 8, chunk.begin() + 12, 0);
  Bytes out(data.size());
  decodeBitshuffle<2>(chunk, out);
  EXPECT_EQ(out, data);
}

// Records which elements a decoder hands over, and keeps them.
class RecordingSink final : public ElementSink {
 public:
  explicit RecordingSink(size_t bytes) : out(bytes, '\x7f') {}
  char* place(size_t first, size_t) override { return out.data() + 2 * first; }
  void put(size_t first, size_t count, const char* elements) override {
    if (elements != out.data() + 2 * first) std::memcpy(out.data() + 2 * first, elements, 2 * count);
    runs.push_back({first, count});
  }
  Bytes out;
  std::vector<std::pair<size_t, size_t>> runs;
};

TEST(BitshuffleChunk, APartDecodesOnlyTheBlocksThatHoldIt) {
  // 1003 two-byte elements in blocks of 256: three whole blocks, one of 232
  // and 3 elements stored as they are after them.
  const Bytes data = sampleData(2006, 5);
  const Bytes chunk = bitshuffleChunk(data, 2, 256);
  struct Case {
    size_t from, count;
    std::vector<std::pair<size_t, size_t>> runs;
  };
  const Case cases[] = {
      {0, 1, {{0, 256}}},
      {255, 2, {{0, 256}, {256, 256}}},
      {600, 300, {{512, 256}, {768, 232}}},
      {1001, 1, {{1000, 3}}},
      {999, 50, {{768, 232}, {1000, 3}}},
      {0, SIZE_MAX, {{0, 256}, {256, 256}, {512, 256}, {768, 232}, {1000, 3}}},
      {2000, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " + " + std::to_string(c.count));
    RecordingSink sink(data.size());
    decodeBitshuffleChunkPart(chunk.data(), chunk.size(), 2, sink, c.from, c.count);
    EXPECT_EQ(sink.runs, c.runs);
    for (const auto& [first, count] : sink.runs) {
      EXPECT_TRUE(std::equal(data.begin() + 2 * first, data.begin() + 2 * (first + count), sink.out.begin() + 2 * first));
    }
  }
}

TEST(BitshuffleChunk, PartsDecodeFromTheBlockStartsFoundInOneWalk) {
  // The chunk above: blocks of 256 elements from 0, 256, 512 and 768 (of
  // 232), the 3 elements from 1000 stored as they are.
  const Bytes data = sampleData(2006, 5);
  Bytes chunk = bitshuffleChunk(data, 2, 256);
  auto sizeAt = [&](size_t offset) {
    size_t size = 0;
    for (size_t i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(chunk[offset + i]);
    return size;
  };
  std::vector<size_t> blockAt{12};
  for (int k = 0; k < 4; ++k) blockAt.push_back(blockAt.back() + 4 + sizeAt(blockAt.back()));
  const std::vector<size_t> elements{0, 300, 511, 768, 1001, 2000};
  std::vector<BlockStart> starts(elements.size());
  findBitshuffleBlocks(chunk.data(), chunk.size(), 2, elements.data(), elements.size(), starts.data());
  const std::vector<std::pair<size_t, size_t>> expected{{blockAt[0], 0},   {blockAt[1], 256}, {blockAt[1], 256},
                                                        {blockAt[3], 768}, {blockAt[4], 1000}, {blockAt[4], 1000}};
  for (size_t k = 0; k < elements.size(); ++k) {
    SCOPED_TRACE("element " + std::to_string(elements[k]));
    EXPECT_EQ(std::make_pair(starts[k].offset, starts[k].element), expected[k]);
    RecordingSink walked(data.size()), started(data.size());
    decodeBitshuffleChunkPart(chunk.data(), chunk.size(), 2, walked, elements[k], 300);
    decodeBitshuffleChunkPart(chunk.data(), chunk.size(), 2, started, elements[k], 300, &starts[k]);
    EXPECT_EQ(started.runs, walked.runs);
    EXPECT_EQ(started.out, walked.out);
  }

  // The third block's size runs past the chunk: the parts from there on
  // start from the first block, and meet the fault when decoded; the parts
  // before it decode as before.
  chunk[blockAt[2]] = 0x10;
  findBitshuffleBlocks(chunk.data(), chunk.size(), 2, elements.data(), elements.size(), starts.data());
  EXPECT_EQ(starts[1].offset, blockAt[1]);
  for (size_t k = 3; k < elements.size(); ++k) EXPECT_EQ(std::make_pair(starts[k].offset, starts[k].element),
                                                         std::make_pair(size_t{12}, size_t{0}));
  RecordingSink early(data.size()), late(data.size());
  decodeBitshuffleChunkPart(chunk.data(), chunk.size(), 2, early, 300, 10, &starts[1]);
  EXPECT_TRUE(std::equal(data.begin() + 512, data.begin() + 1024, early.out.begin() + 512));
  EXPECT_THROW(decodeBitshuffleChunkPart(chunk.data(), chunk.size(), 2, late, 1001, 1, &starts[4]), Damaged);

  // A start outside the stored chunk is refused, not followed.
  const BlockStart outside{chunk.size() + 1, 0};
  EXPECT_THROW(decodeBitshuffleChunkPart(chunk.data(), chunk.size(), 2, late, 0, 1, &outside), Damaged);
}

TEST(BitshuffleChunk, RefusesChunksItCannotDecodeWithinTheirBytes) {
  const Bytes good = bitshuffleChunk(sampleData(512, 4), 4, 64);  // 128 elements in two blocks
  Bytes corrupt = good;
  std::fill(corrupt.begin() + 16, corrupt.begin() + 24, static_cast<char>(0xFF));
  Bytes oddBlocks = good;
  const Bytes twelveElements = header(0, 4 * 12);
  std::copy(twelveElements.begin() + 8, twelveElements.end(), oddBlocks.begin() + 8);
  Bytes oversized = good;
  oversized[12] = 0x10;  // the first block's size runs past the chunk
  struct Case {
    const char* what;
    Bytes chunk;
    size_t capacity;
    void (*decode)(const Bytes&, Bytes&);
    std::string message;
  };
  const std::vector<Case> cases{
      {"decoded size larger than the buffer", good, 511, decodeBitshuffle<4>, "DCompression: outBufferSize too small"},
      {"size not a multiple of the element size", good, 512, decodeBitshuffle<3>, "Non integer number of elements"},
      {"element size 0", good, 512, decodeBitshuffle<0>, "bitshuffle element size of 0"},
      {"block not a multiple of 8 elements", oddBlocks, 512, decodeBitshuffle<4>,
       "bitshuffle block of 12 elements not a multiple of 8"},
      {"corrupt payload", corrupt, 512, decodeBitshuffle<4>,
       "DCompression: Decompressed size of 256 bytes expected. Got "},
      {"block past the stored chunk", oversized, 512, decodeBitshuffle<4>,
       "compressed block reaches past the end of the stored chunk"},
  };
  for (const Case& c : cases) {
    Bytes out(c.capacity);
    EXPECT_EQ(failure(c.decode, c.chunk, out).substr(0, c.message.size()), c.message) << c.what;
  }
}

TEST(CompressedChunk, EveryTruncationFailsCleanly) {
  // Half-written files end anywhere: no prefix of a chunk may decode, none
  // may make a decoder read past it (AddressSanitizer builds check that), and
  // since every block's size is checked before the first byte is written, a
  // cut leaves the output as it was.
  const Bytes data = sampleData(1003 * 2, 5);
  const Bytes lz4 = lz4Chunk(data, 256);
  const Bytes bitshuffle = bitshuffleChunk(data, 2, 64);
  for (const auto& [chunk, decode] :
       {std::make_pair(lz4, decodeLz4), std::make_pair(bitshuffle, decodeBitshuffle<2>)}) {
    for (size_t length = 0; length < chunk.size(); ++length) {
      // A copy of exactly the prefix, so that reading one byte past it is an error.
      const Bytes prefix(chunk.begin(), chunk.begin() + static_cast<long>(length));
      Bytes out(data.size(), 'x');
      EXPECT_NE(failure(decode, prefix, out), "no failure") << "prefix of " << length << " bytes";
      EXPECT_EQ(out, Bytes(data.size(), 'x')) << "prefix of " << length << " bytes";
    }
  }
}

TEST(CompressedChunk, AnnouncesItsDecodedSize) {
  EXPECT_EQ(decodedChunkSize(header(1234567, 8192).data(), 12), 1234567u);
  EXPECT_THROW(decodedChunkSize(header(1, 1).data(), 11), std::runtime_error);
}

}  // namespace

namespace {

// The stored chunk of frame `frame` of the frame dataset whose object header
// is at `headerAddress`, found through its layout message.
std::string storedFrame(const H5File& file, uint64_t headerAddress, size_t frame) {
  const H5DataspaceMsg dataspace(headerMessage(file, headerAddress, 1).object);
  std::vector<uint64_t> maxDims;
  for (int k = 0; k < dataspace.rank(); ++k) maxDims.push_back(dataspace.maxDim(k));
  const H5DataLayoutMsg::ConstDataPointer chunk =
      ChunkIndex::open(H5DataLayoutMsg(headerMessage(file, headerAddress, 8).object), 0, maxDims)->chunk({frame, 0, 0});
  std::string bytes(chunk.size, '\0');
  file.reader().read(chunk.address, bytes.size(), &bytes[0]);
  return bytes;
}

TEST(BitshuffleChunk, ChunksOfTheRealFilterDecodeLikeTheBitshuffleLibrary) {
  // Frames of 1, 2 and 4-byte pixels, of sizes that leave elements over after
  // the last multiple of 8 and that fill several blocks.
  struct Case {
    const char* pixel;
    size_t elementSize;
    const char* width;
    const char* height;
  };
  for (const Case& c :
       {Case{"u8", 1, "13", "7"}, Case{"u16", 2, "97", "61"}, Case{"u32", 4, "64", "50"}, Case{"i32", 4, "5", "1"}}) {
    const fixture::Files files = fixture::make(std::string("bitshuffle-chunks-") + c.pixel,
                                               {"--filter", "bitshuffle", "--pixel", c.pixel, "--width", c.width,
                                                "--height", c.height, "--frames", "2", "--frames-per-file", "2"});
    const H5File file(files.dir + "/data_000001.h5");
    const std::vector<char> frames = files.bytes("frames.bin");
    const size_t frameSize = frames.size() / 2;
    for (size_t frame = 0; frame < 2; ++frame) {
      const std::string chunk = storedFrame(file, files.address("data_000001.h5", "/entry/data/data_000001"), frame);
      Bytes ours(frameSize);
      size_t size = ours.size();
      bshufUncompressLz4(chunk.data(), chunk.size(), ours.data(), size, c.elementSize);
      const uint64_t blockBytes =
          static_cast<unsigned char>(chunk[8]) << 24 | static_cast<unsigned char>(chunk[9]) << 16 |
          static_cast<unsigned char>(chunk[10]) << 8 | static_cast<unsigned char>(chunk[11]);
      Bytes library(frameSize);
      EXPECT_EQ(bshuf_decompress_lz4(chunk.data() + 12, library.data(), frameSize / c.elementSize, c.elementSize,
                                     blockBytes / c.elementSize),
                static_cast<int64_t>(chunk.size() - 12))
          << c.pixel << ": the library reads the whole stored chunk";
      EXPECT_EQ(ours, library) << c.pixel << " frame " << frame;
      EXPECT_TRUE(std::equal(ours.begin(), ours.end(), frames.begin() + static_cast<long>(frame * frameSize)))
          << c.pixel << " frame " << frame;
    }
  }
}

// The element type of the fixture writer's pixel type `name` (u8, ..., f64).
ElementType elementType(const std::string& name, bool bigEndian) {
  return {name[0] == 'f' ? H5DatatypeMsg::FLOAT : H5DatatypeMsg::INTEGER, std::stoul(name.substr(1)) / 8,
          name[0] != 'u', bigEndian ? ByteOrder::BIG : ByteOrder::LITTLE};
}

// The host's frame of a chunk of `mask.size()` pixels of `type`, decoded by
// `decode` through the plugin's sink with `mask`.
std::vector<int> hostFrame(void (*decode)(const char*, size_t, size_t, ElementSink&), const Bytes& chunk,
                           const std::vector<int8_t>& mask, const ElementType& type) {
  std::vector<int> frame(mask.size(), 7);
  EXPECT_TRUE(frame_conversion::withStoredType(type, [&](auto stored) {
    frame_conversion::FrameSink<decltype(stored)> sink(frame.data(), mask.data());
    decode(chunk.data(), chunk.size(), type.size, sink);
  }));
  return frame;
}

// The sink converts a run in its scratch block (a bitshuffle block of up to
// 8 KiB), one in the back part of the frame (a larger block; an LZ4 chunk,
// handed over in one run) and one of elements wider than the host's pixels
// alike, of either byte order: every pixel as its type's rule says (random
// bytes: any value, floats not a number and infinite among them; every 97th
// pixel all ones), the mask's value where the mask marks it. Pixel counts not
// a multiple of 64, nor of 8 for the leftovers.
TEST(FrameSink, ConvertsEveryRunIntoTheHostsFrameWhereverTheDecoderPlacesIt) {
  struct Case {
    const char* name;
    const char* type;
    bool bigEndian;
    size_t elements;
    size_t blockElements;  // of bitshuffle; 0 for an LZ4 chunk in blocks of 8 KiB
  };
  const Case cases[] = {
      {"u8 bitshuffle, default blocks", "u8", false, 70001, 8192},
      {"u16 bitshuffle, default blocks", "u16", false, 70001, 4096},
      {"u16 bitshuffle, blocks of 16 KiB", "u16", false, 70001, 8192},
      {"u32 bitshuffle, default blocks", "u32", false, 30005, 2048},
      {"u32 bitshuffle, blocks of 16 KiB", "u32", false, 30005, 4096},
      {"u16 LZ4", "u16", false, 70001, 0},
      {"u32 LZ4", "u32", false, 30005, 0},
      {"i8 bitshuffle", "i8", false, 70001, 8192},
      {"i16 LZ4, big-endian", "i16", true, 70001, 0},
      {"i32 bitshuffle, big-endian", "i32", true, 30005, 2048},
      {"u32 LZ4, big-endian", "u32", true, 30005, 0},
      {"f32 bitshuffle, big-endian", "f32", true, 30005, 2048},
      {"f32 LZ4", "f32", false, 30005, 0},
      {"f64 bitshuffle", "f64", false, 30005, 1024},
      {"f64 LZ4, big-endian", "f64", true, 30005, 0},
      {"i64 bitshuffle", "i64", false, 30005, 1024},
      {"i64 LZ4, big-endian", "i64", true, 30005, 0},
      {"f16 bitshuffle", "f16", false, 70001, 4096},
      {"f16 LZ4, big-endian", "f16", true, 70001, 0},
  };
  for (const Case& c : cases) {
    const ElementType type = elementType(c.type, c.bigEndian);
    const size_t size = type.size;
    Bytes data = sampleData(c.elements * size, static_cast<unsigned>(c.elements));
    std::vector<int8_t> mask(c.elements, 0);
    for (size_t i = 0; i < c.elements; i += 97) std::fill_n(data.begin() + static_cast<long>(i * size), size, '\xff');
    for (size_t i = 5; i < c.elements; i += 13) mask[i] = i % 2 ? -1 : -2;
    std::vector<int> expected(c.elements);
    for (size_t i = 0; i < c.elements; ++i) {
      Bytes value(data.begin() + static_cast<long>(i * size), data.begin() + static_cast<long>((i + 1) * size));
      if (c.bigEndian) std::reverse(value.begin(), value.end());
      expected[i] = mask[i] != 0 ? mask[i] : expected::hostPixel(value.data(), c.type);
    }
    const Bytes chunk = c.blockElements != 0 ? bitshuffleChunk(data, size, c.blockElements) : lz4Chunk(data, 8192);
    auto decode = c.blockElements != 0 ? decodeBitshuffleChunk : decodeLz4Chunk;
    EXPECT_EQ(hostFrame(decode, chunk, mask, type), expected) << c.name;
  }
}

// Frames of no other type are converted: other sizes, other classes, VAX order.
TEST(FrameSink, IsMadeOnlyForTheTypesFramesMayHold) {
  const ElementType refused[] = {
      {H5DatatypeMsg::INTEGER, 8, false, ByteOrder::LITTLE}, {H5DatatypeMsg::INTEGER, 3, true, ByteOrder::LITTLE},
      {H5DatatypeMsg::FLOAT, 1, true, ByteOrder::LITTLE},    {H5DatatypeMsg::FLOAT, 4, true, ByteOrder::OTHER},
      {4, 2, false, ByteOrder::LITTLE} /* bit field */,      {-1, 0, false, ByteOrder::LITTLE} /* no datatype */,
  };
  for (const ElementType& type : refused) {
    EXPECT_FALSE(frame_conversion::withStoredType(type, [](auto) { ADD_FAILURE(); })) << type.text();
  }
}

}  // namespace
