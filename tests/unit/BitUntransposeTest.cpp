// Every version of the bit untransposition against the bitshuffle library's
// bshuf_untrans_bit_elem, byte for byte.

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/BitUntranspose.h"
#include "data/ChunkIndex.h"
#include "data/H5File.h"
#include "hdf5/H5DataLayoutMsg.h"
#include "hdf5/H5DataspaceMsg.h"
#include "support/fixtures.h"
#include "support/header_messages.h"

// Declared by hand, with C linkage, so the linker cannot notice a signature that differs from the
// library's. Here size and block_size count elements, not bytes.
extern "C" int64_t bshuf_untrans_bit_elem(const void* in, void* out, size_t size, size_t elem_size);
extern "C" int64_t bshuf_compress_lz4(const void* in, void* out, size_t size, size_t elem_size, size_t block_size);
extern "C" size_t bshuf_compress_lz4_bound(size_t size, size_t elem_size, size_t block_size);
extern "C" size_t bshuf_default_block_size(size_t elem_size);

namespace {

using Bytes = std::vector<char>;

// The same size and seed give the same bytes on any platform, so a failing block can be made
// again.
Bytes randomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// The reference result. The library returns the number of bytes it handled, or a negative error,
// for instance when elements is not a multiple of 8.
Bytes library(const char* block, size_t elements, size_t elementSize) {
  Bytes out(elements * elementSize);
  EXPECT_EQ(bshuf_untrans_bit_elem(block, out.data(), elements, elementSize),
            static_cast<int64_t>(elements * elementSize));
  return out;
}

// Untransposes the block with every version and expects the library's bytes.
void expectLikeTheLibrary(const char* block, size_t elements, size_t elementSize, const std::string& what) {
  const Bytes expected = library(block, elements, elementSize);
  for (const UntransposeVariant& variant : untransposeVariants()) {
    // One byte more than the block is allocated and must still be 'x' afterwards. It is removed
    // before the comparison so that both sides have the same length.
    Bytes out(expected.size() + 1, 'x');
    variant.run(block, out.data(), elements, elementSize);
    EXPECT_EQ(out.back(), 'x') << variant.name << ", " << what << ": wrote past the block";
    out.pop_back();
    EXPECT_EQ(out, expected) << variant.name << ", " << what;
  }
}

TEST(BitUntranspose, EveryVersionGivesTheLibrarysBytesForRandomBlocks) {
  // Element sizes with versions of their own (1, 2, 4, 8) and others; blocks
  // of the default size, of whole tiles of 256 elements and of a few groups
  // more or fewer, down to one group of 8.
  for (size_t elementSize : {1, 2, 3, 4, 5, 8, 12, 16, 17, 32}) {
    for (size_t elements : {size_t{8}, size_t{16}, size_t{120}, size_t{128}, size_t{136}, size_t{256}, size_t{264},
                            size_t{1032}, bshuf_default_block_size(elementSize), size_t{8200}}) {
      // The seed is made from both sizes, so the blocks differ from one combination to another yet
      // stay the same between runs.
      const Bytes block = randomBytes(elements * elementSize, static_cast<unsigned>(elements * 31 + elementSize));
      expectLikeTheLibrary(block.data(), elements, elementSize,
                           std::to_string(elements) + " elements of " + std::to_string(elementSize) + " bytes");
    }
  }
}

TEST(BitUntranspose, EachBitOfTheStoredBlockLandsInItsPlace) {
  // Bit c of row r set alone must set bit (r mod 8) of byte r / 8 of element
  // 8 c' + c mod 8, where c' = c / 8: one bit of each row, in turn.
  const size_t elements = 272, elementSize = 2, rowBytes = elements / 8;
  for (size_t row = 0; row < 8 * elementSize; ++row) {
    // Steps of 13 visit all eight bit positions within a byte, since 13 and 8 have no common
    // factor.
    for (size_t bit = 0; bit < elements; bit += 13) {
      Bytes block(elements * elementSize, 0);
      // For row 9 and bit 13 this sets bit 5 of byte 9 * 34 + 1 = 307; the result must have bit 1
      // of byte 13 * 2 + 1 = 27 set, the second byte of element 13.
      block[row * rowBytes + bit / 8] = static_cast<char>(1 << (bit % 8));
      Bytes expected(block.size(), 0);
      expected[bit * elementSize + row / 8] = static_cast<char>(1 << (row % 8));
      for (const UntransposeVariant& variant : untransposeVariants()) {
        Bytes out(block.size(), 'x');
        variant.run(block.data(), out.data(), elements, elementSize);
        EXPECT_EQ(out, expected) << variant.name << ": row " << row << ", element " << bit;
      }
    }
  }
}

TEST(BitUntranspose, RefusesBlocksOfElementsNotAMultipleOf8) {
  Bytes block(12 * 2), out(block.size());
  for (const UntransposeVariant& variant : untransposeVariants()) {
    // Twelve elements would leave half a group of 8, which has no transposed form.
    EXPECT_THROW(variant.run(block.data(), out.data(), 12, 2), std::invalid_argument) << variant.name;
  }
}

TEST(BitUntranspose, UsesTheFastestVersionThisCpuRuns) {
  std::vector<std::string> names;
  for (const UntransposeVariant& variant : untransposeVariants()) names.push_back(variant.name);
  std::vector<std::string> expected{"portable"};
#if defined(__x86_64__)
  // SSE2 belongs to every x86-64 processor, while AVX2 is asked of the running one. The list is
  // compared in order, so a new version has to be added here in its place.
  expected.push_back("sse2");
  if (__builtin_cpu_supports("avx2")) expected.push_back("avx2");
#elif defined(__aarch64__)
  expected.push_back("neon");
#endif
  EXPECT_EQ(names, expected);
  const Bytes block = randomBytes(4096 * 2, 7);
  Bytes out(block.size());
  // The public entry point chooses a version by itself; its bytes must be the library's whichever
  // it chose.
  bitUntranspose(block.data(), out.data(), 4096, 2);
  EXPECT_EQ(out, library(block.data(), 4096, 2));
}

TEST(BitUntranspose, TheDefaultBlockSizeIsTheLibrarys) {
  // Most of these sizes do not divide 8192, so the rounding down to a multiple of 8 is checked
  // too: for 3 bytes, 2730 becomes 2728.
  for (size_t elementSize = 1; elementSize <= 128; ++elementSize) {
    EXPECT_EQ(bitshuffleDefaultBlockElements(elementSize), bshuf_default_block_size(elementSize)) << elementSize;
  }
  EXPECT_EQ(bitshuffleDefaultBlockElements(1), 8192u);
  EXPECT_EQ(bitshuffleDefaultBlockElements(2), 4096u);
  EXPECT_EQ(bitshuffleDefaultBlockElements(4), 2048u);
}

// The first byte is the most significant: 00 00 20 00 gives 8192. At most 8 bytes fit the result.
uint64_t readBigEndian(const char* bytes, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Every transposed block of a bitshuffle-LZ4 chunk of `chunkSize` bytes,
// decompressed, through every version; the leftover elements after the last
// multiple of 8 are not transposed.
void expectBlocksLikeTheLibrary(const char* chunk, size_t chunkSize, size_t elementSize, const std::string& what) {
  // The chunk starts with 12 bytes: the uncompressed size in 8, then the block size in 4, both in
  // bytes and so divided by the element size. A block size of 0 stands for the default.
  const size_t elements = readBigEndian(chunk, 8) / elementSize;
  size_t blockElements = readBigEndian(chunk + 8, 4) / elementSize;
  if (blockElements == 0) blockElements = bshuf_default_block_size(elementSize);
  const char* next = chunk + 12;
  size_t blocks = 0;
  // Fewer than 8 remaining elements end the walk. With 20003 elements in blocks of 2048, nine
  // whole blocks take 18432, the tenth holds 1568 of the 1571 left, and 3 are left over.
  for (size_t done = 0; done + 8 <= elements; done += blockElements) {
    const size_t count = std::min(blockElements, (elements - done) / 8 * 8);
    const size_t stored = readBigEndian(next, 4);
    // The compressed length comes from the chunk itself, so it is held against the chunk's end
    // before LZ4 reads that many bytes.
    ASSERT_LE(next + 4 + stored, chunk + chunkSize) << what;
    Bytes block(count * elementSize);
    ASSERT_EQ(LZ4_decompress_safe(next + 4, block.data(), static_cast<int>(stored), static_cast<int>(block.size())),
              static_cast<int>(block.size()))
        << what;
    expectLikeTheLibrary(block.data(), count, elementSize, what + ", block " + std::to_string(blocks++));
    next += 4 + stored;
  }
  // What remains must be exactly the leftover elements, stored as they are; this also shows that
  // the walk lost no block.
  EXPECT_EQ(static_cast<size_t>(chunk + chunkSize - next), elements % 8 * elementSize) << what << ": the leftovers";
}

TEST(BitUntranspose, BlocksOfTheLibrarysEncoderComeBackLikeTheLibrarys) {
  // Default and explicit block sizes, the last block partial, and 0 to 7
  // elements left over.
  struct Case {
    size_t elements;
    size_t elementSize;
    size_t blockElements;
  };
  for (const Case& c : {Case{65536, 2, 0}, Case{20003, 4, 0}, Case{30001, 1, 0}, Case{4109, 1, 64}, Case{1003, 2, 256},
                        Case{999, 4, 16}}) {
    const Bytes data = randomBytes(c.elements * c.elementSize, static_cast<unsigned>(c.elements));
    // The header keeps the 0 of a default block size, but the encoder is given the real number, so
    // the reader's own choice of default is tested.
    const size_t blockElements = c.blockElements != 0 ? c.blockElements : bshuf_default_block_size(c.elementSize);
    Bytes chunk(12 + bshuf_compress_lz4_bound(c.elements, c.elementSize, blockElements));
    // The encoder writes just the blocks and leftovers, so the header is put before them by hand,
    // highest byte first: a block of 256 elements of 2 bytes is 512, stored as 00 00 02 00.
    for (int i = 0; i < 8; ++i) chunk[i] = static_cast<char>(data.size() >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) chunk[8 + i] = static_cast<char>(c.blockElements * c.elementSize >> (24 - 8 * i));
    const int64_t written = bshuf_compress_lz4(data.data(), chunk.data() + 12, c.elements, c.elementSize, blockElements);
    ASSERT_GT(written, 0);
    expectBlocksLikeTheLibrary(chunk.data(), 12 + static_cast<size_t>(written), c.elementSize,
                               std::to_string(c.elements) + " elements of " + std::to_string(c.elementSize) + " bytes");
  }
}

TEST(BitUntranspose, BlocksTheRealFilterWroteComeBackLikeTheLibrarys) {
  // Frames of 1, 2 and 4-byte pixels as h5py's bitshuffle filter stores them:
  // several blocks, a partial one and leftovers.
  struct Case {
    const char* pixel;
    size_t elementSize;
  };
  for (const Case& c : {Case{"u8", 1}, Case{"u16", 2}, Case{"u32", 4}}) {
    // 211 * 97 is 20467 pixels, 3 more than a multiple of 8. With the default block sizes that
    // makes 3, 5 and 10 blocks for 1, 2 and 4-byte pixels, the last one partial.
    const fixture::Files files = fixture::make(std::string("untranspose-") + c.pixel,
                                               {"--filter", "bitshuffle", "--pixel", c.pixel, "--width", "211",
                                                "--height", "97", "--frames", "1", "--frames-per-file", "1"});
    const H5File file(files.dir + "/data_000001.h5");
    const uint64_t address = files.address("data_000001.h5", "/entry/data/data_000001");
    // Messages 1 and 8 of the dataset's object header are its dataspace and its data layout; the
    // chunk index needs the dimensions of the first and the layout of the second.
    const H5DataspaceMsg dataspace(headerMessage(file, address, 1).object);
    std::vector<uint64_t> maxDims;
    for (int k = 0; k < dataspace.rank(); ++k) maxDims.push_back(dataspace.maxDim(k));
    const H5DataLayoutMsg::ConstDataPointer chunk =
        ChunkIndex::open(H5DataLayoutMsg(headerMessage(file, address, 8).object), 0, maxDims)->chunk({0, 0, 0});
    std::string stored(chunk.size, '\0');
    // The chunk is read at its file address without going through a filter, so the bytes are still
    // compressed and transposed.
    file.reader().read(chunk.address, stored.size(), &stored[0]);
    expectBlocksLikeTheLibrary(stored.data(), stored.size(), c.elementSize, c.pixel);
  }
}

}  // namespace
