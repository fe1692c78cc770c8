// The chunk indexes, built byte by byte for the cases the HDF5 writer cannot
// produce (exact positions, other chunk shapes and orders, chunks never
// written, corrupt records). The structures behind them are tested in
// H5ChunkArrayTest and H5BTreeVersion2Test, real files in DatasetTest.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "support/error_kind.h"
#include "util/Errors.h"
#include "data/ChunkIndex.h"
#include "hdf5/H5DataLayoutMsg.h"
#include "hdf5/H5DataspaceMsg.h"
#include "support/file_image.h"

namespace {

using Offset = std::vector<size_t>;
using Sizes = std::vector<uint64_t>;
constexpr uint64_t UNDEFINED = H5Object::UNDEFINED_ADDRESS;
constexpr uint64_t UNLIMITED = H5DataspaceMsg::UNLIMITED;
constexpr size_t MESSAGE = 16;
constexpr size_t INDEX = 200;     // the index structure's header
constexpr size_t BLOCK = 300;     // its data or index block, or its B-tree leaf
constexpr size_t CHUNKS = 1000;   // where the chunks lie
constexpr size_t ELEMENT = 2;     // bytes per element

enum Type : uint8_t { SINGLE_CHUNK = 1, IMPLICIT = 2, FIXED_ARRAY = 3, EXTENSIBLE_ARRAY = 4, BTREE_V2 = 5 };

// The parameters the library writes for each version-4 index type.
std::vector<uint8_t> parametersOf(uint8_t type) {
  switch (type) {
    case FIXED_ARRAY:
      return {10};
    case EXTENSIBLE_ARRAY:
      return {32, 4, 4, 16, 10};
    case BTREE_V2:
      return {0, 2, 0, 0, 100, 40};
    default:
      return {};
  }
}

// A version-4 chunked layout message at MESSAGE with 1-byte chunk sizes (the
// last is the element size), the index type, its parameters and the index
// address; `prefix` comes before the address (the filtered single chunk's
// stored size and filter mask).
FileImage layoutV4(uint8_t flags, const std::vector<uint8_t>& sizes, uint8_t type, uint64_t address,
                   const std::vector<uint8_t>& prefix = {}) {
  FileImage image(0);
  image.putBytes(MESSAGE, {4, 2, flags, static_cast<uint8_t>(sizes.size()), 1});
  size_t at = MESSAGE + 5;
  for (uint8_t size : sizes) image.put8(at++, size);
  image.put8(at++, type);
  for (uint8_t byte : prefix.empty() ? parametersOf(type) : prefix) image.put8(at++, byte);
  image.put64(at, address);
  return image;
}

// A version-3 chunked layout at MESSAGE whose B-tree root is at `root`.
FileImage layoutV3(const std::vector<uint32_t>& sizes, uint64_t root) {
  FileImage image(0);
  image.putBytes(MESSAGE, {3, 2, static_cast<uint8_t>(sizes.size())}).put64(MESSAGE + 3, root);
  for (size_t i = 0; i < sizes.size(); ++i) image.put32(MESSAGE + 11 + 4 * i, sizes[i]);
  return image;
}

std::shared_ptr<const ChunkIndex> indexOf(const FileImage& image, const Sizes& maxDims) {
  return ChunkIndex::open(H5DataLayoutMsg(image.view(MESSAGE)), ELEMENT, maxDims);
}

// A chunk found, its address as a file offset.
struct Found {
  uint64_t address;
  uint64_t size;
  uint32_t filterMask;
};

Found lookup(const FileImage& image, const Offset& offset, const Sizes& maxDims) {
  const H5DataLayoutMsg::ConstDataPointer chunk = indexOf(image, maxDims)->chunk(offset);
  return {chunk.address, chunk.size, chunk.filterMask};
}

std::string failure(const FileImage& image, const Offset& offset, const Sizes& maxDims) {
  try {
    indexOf(image, maxDims)->chunk(offset);
  } catch (const std::exception& error) {
    return errorOutcome(error);
  }
  return "no failure";
}

TEST(ChunkIndex, OpensTheIndexTheLayoutNames) {
  struct Case {
    FileImage layout;
    const std::type_info& kind;
  };
  const std::vector<uint8_t> sizes{1, 4, 4, ELEMENT};
  const Case cases[] = {
      {layoutV3({1, 4, 4, ELEMENT}, INDEX), typeid(BTreeVersion1Index)},
      {layoutV4(0, sizes, SINGLE_CHUNK, CHUNKS), typeid(SingleChunkIndex)},
      {layoutV4(0, sizes, IMPLICIT, CHUNKS), typeid(ImplicitIndex)},
      {layoutV4(0, sizes, FIXED_ARRAY, INDEX), typeid(FixedArrayIndex)},
      {layoutV4(0, sizes, EXTENSIBLE_ARRAY, INDEX), typeid(ExtensibleArrayIndex)},
      {layoutV4(0, sizes, BTREE_V2, INDEX), typeid(BTreeVersion2Index)},
  };
  for (const Case& c : cases) {
    const std::shared_ptr<const ChunkIndex> index = indexOf(c.layout, {1, 4, 4});
    const ChunkIndex& opened = *index;
    EXPECT_EQ(typeid(opened), c.kind) << c.kind.name();
  }
  try {
    indexOf(layoutV4(0, sizes, 6, INDEX), {1, 4, 4});
    FAIL() << "an index of type 6 was opened";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "chunk indexing type 6 not supported.");
  }
}

// Before any index structure is read: every index takes only the offset of
// a chunk's first element, of at most one coordinate per dimension, and the
// version-4 ones a dataspace of the chunk shape's rank.
TEST(ChunkIndex, EveryIndexRefusesOffsetsThatStartNoChunk) {
  struct Case {
    const char* name;
    FileImage layout;
  };
  const std::vector<uint8_t> sizes{4, 10, ELEMENT};
  const Case cases[] = {
      {"version-1 B-tree", layoutV3({4, 10, ELEMENT}, UNDEFINED)},
      {"single chunk", layoutV4(0, sizes, SINGLE_CHUNK, UNDEFINED)},
      {"implicit", layoutV4(0, sizes, IMPLICIT, UNDEFINED)},
      {"fixed array", layoutV4(0, sizes, FIXED_ARRAY, UNDEFINED)},
      {"extensible array", layoutV4(0, sizes, EXTENSIBLE_ARRAY, UNDEFINED)},
      {"version-2 B-tree", layoutV4(0, sizes, BTREE_V2, UNDEFINED)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(c.layout, {4, 5}, {8, 40}), "NotFound: no chunk starts at the chunk offset") << c.name;
    EXPECT_EQ(failure(c.layout, {4, 0, 0}, {8, 40}),
              "NotFound: chunk offset has more coordinates than the dataset")
        << c.name;
    if (H5DataLayoutMsg(c.layout.view(MESSAGE)).version() == 4) {
      EXPECT_EQ(failure(c.layout, {4, 0}, {8}), "Damaged: dataspace rank does not match the chunk shape")
          << c.name;
    }
  }
}

// A version-1 B-tree node of chunks at `address`: `level`, and the entries'
// keys (chunk offsets without the element-size coordinate) and children.
// Keys have one more entry than children.
void putChunkNode(FileImage& image, size_t address, uint8_t level, const std::vector<Sizes>& keys,
                  const std::vector<uint64_t>& children) {
  const size_t coordinates = keys[0].size() + 1;
  const size_t entrySize = 16 + 8 * coordinates;
  image.putBytes(address, std::string("TREE")).putBytes(address + 4, {1, level});
  image.put16(address + 6, static_cast<uint16_t>(children.size()));
  for (size_t i = 0; i < keys.size(); ++i) {
    const size_t entry = address + 24 + i * entrySize;
    image.put32(entry, static_cast<uint32_t>(100 + i));  // stored size
    image.put32(entry + 4, static_cast<uint32_t>(i));    // filter mask
    for (size_t k = 0; k < keys[i].size(); ++k) image.put64(entry + 8 + 8 * k, keys[i][k]);
    if (i < children.size()) image.put64(entry + 8 + 8 * coordinates, children[i]);
  }
}

TEST(BTreeVersion1Index, FindsChunksByDescendingTheTree) {
  // A one-dimensional dataset in chunks of 5 elements: the root's children
  // start at 5, 10 and 20; the leaves hold 5 | 10, 15 | 20, 25.
  FileImage image = layoutV3({5, ELEMENT}, 200);
  putChunkNode(image, 200, 1, {{5}, {10}, {20}, {30}}, {400, 600, 800});
  putChunkNode(image, 400, 0, {{5}, {10}}, {5000});
  putChunkNode(image, 600, 0, {{10}, {15}, {20}}, {5010, 5015});
  putChunkNode(image, 800, 0, {{20}, {25}, {30}}, {5020, 5025});
  image.put64(6000, 0);
  struct Case {
    size_t offset;
    uint64_t address;
    uint64_t storedSize;  // the entry's, whatever the chunk's raw size
    uint32_t filterMask;
  };
  for (const Case& c : {Case{5, 5000, 100, 0}, Case{15, 5015, 101, 1}, Case{20, 5020, 100, 0}, Case{25, 5025, 101, 1}}) {
    const Found chunk = lookup(image, {c.offset}, {});
    EXPECT_EQ(chunk.address, c.address) << "offset " << c.offset;
    EXPECT_EQ(chunk.size, c.storedSize) << "offset " << c.offset;
    EXPECT_EQ(chunk.filterMask, c.filterMask) << "offset " << c.offset;
  }
  EXPECT_EQ(failure(image, {0}, {}), "NotFound: Not found");   // below every key
  EXPECT_EQ(failure(image, {30}, {}), "NotFound: Not found");  // no such leaf entry
}

TEST(BTreeVersion1Index, KeysAreOrderedByTheirFirstCoordinateFirst) {
  // Chunks of 8 x 8 of a 256 x 256 image, keyed as the library orders them:
  // row-major, the first coordinate the most significant.
  FileImage image = layoutV3({8, 8, ELEMENT}, 200);
  putChunkNode(image, 200, 1, {{0, 0}, {8, 200}, {24, 144}, {40, 0}}, {400, 600, 800});
  putChunkNode(image, 400, 0, {{0, 0}, {8, 200}}, {5000});
  putChunkNode(image, 600, 0, {{8, 200}, {8, 208}, {16, 0}, {24, 144}}, {5100, 5200, 5300});
  putChunkNode(image, 800, 0, {{24, 144}, {40, 0}}, {5400});
  image.put64(6000, 0);
  EXPECT_EQ(lookup(image, {8, 208}, {}).address, 5200u);
  EXPECT_EQ(lookup(image, {16, 0}, {}).address, 5300u);
  EXPECT_EQ(lookup(image, {24, 144}, {}).address, 5400u);
  EXPECT_EQ(lookup(image, {16}, {}).address, 5300u) << "missing coordinates are 0";
}

TEST(SingleChunkIndex, TheLayoutHoldsTheOnlyChunk) {
  // A 4 x 10 dataset of 2-byte elements stored as one chunk: 80 bytes raw.
  FileImage plain = layoutV4(0, {4, 10, ELEMENT}, SINGLE_CHUNK, CHUNKS);
  plain.put8(CHUNKS + 79, 0);
  const Found chunk = lookup(plain, {}, {4, 10});
  EXPECT_EQ(chunk.address, CHUNKS);
  EXPECT_EQ(chunk.size, 80u);
  EXPECT_EQ(failure(plain, {4, 0}, {4, 10}), "NotFound: chunk offset outside the dataset");

  // Filtered: the stored size (8 bytes) and the filter mask (4) come first.
  FileImage filtered =
      layoutV4(0x02, {4, 10, ELEMENT}, SINGLE_CHUNK, CHUNKS, {29, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0});
  filtered.put8(CHUNKS + 79, 0);
  const Found stored = lookup(filtered, {0, 0}, {4, 10});
  EXPECT_EQ(stored.address, CHUNKS);
  EXPECT_EQ(stored.size, 29u);
  EXPECT_EQ(stored.filterMask, 1u);
}

// Chunk i of the dataset lies at CHUNKS + i * (its unfiltered size). An
// implicit index says so by its first chunk's address; a fixed or extensible
// array of `elements` elements (all in the data block, or all in the index
// block) holds the address in element i and, for elements of more than 8
// bytes, the stored size 10 + i and the filter mask i.
FileImage numberedChunks(uint8_t type, const std::vector<uint8_t>& sizes, uint8_t elementSize = 8) {
  constexpr uint64_t elements = 16;
  FileImage image = layoutV4(0, sizes, type, type == IMPLICIT ? CHUNKS : INDEX);
  uint64_t chunkBytes = ELEMENT;
  for (size_t k = 0; k + 1 < sizes.size(); ++k) chunkBytes *= sizes[k];
  image.put8(CHUNKS + elements * chunkBytes, 0);
  if (type == IMPLICIT) return image;
  const size_t first = BLOCK + 14;
  for (uint64_t i = 0; i < elements; ++i) {
    const size_t element = first + i * elementSize;
    image.put64(element, CHUNKS + i * chunkBytes);
    if (elementSize > 8) image.put(element + 8, 10 + i, elementSize - 12).put32(element + elementSize - 4, i);
  }
  if (type == FIXED_ARRAY) {
    image.putBytes(INDEX, std::string("FAHD")).putBytes(INDEX + 6, {elementSize, 10});
    image.put64(INDEX + 8, elements).put64(INDEX + 16, BLOCK).seal(INDEX, 24);
    image.putBytes(BLOCK, std::string("FADB")).seal(BLOCK, 14 + elements * elementSize);
  } else {
    // The index block holds all 16 elements, then 6 data block and 25
    // secondary block addresses, none of them used.
    image.putBytes(INDEX, std::string("EAHD")).putBytes(INDEX + 6, {elementSize, 32, elements, 16, 4, 10});
    image.put64(INDEX + 60, BLOCK).seal(INDEX, 68);
    image.putBytes(BLOCK, std::string("EAIB"));
    for (size_t slot = 0; slot < 6 + 25; ++slot) image.put64(first + elements * elementSize + 8 * slot, UNDEFINED);
    image.seal(BLOCK, 14 + elements * elementSize + 31 * 8);
  }
  return image;
}

// Rows of chunks, row-major over the chunk counts of the maximum sizes; the
// extensible array's unlimited dimension counts first, the others in order.
TEST(ChunkIndex, ImplicitAndArrayIndexesNumberChunksRowMajorOverTheMaximumShape) {
  struct Case {
    const char* name;
    uint8_t type;
    std::vector<uint8_t> sizes;
    Sizes maxDims;
    Offset offset;
    uint64_t chunk;
  };
  const Case cases[] = {
      // 6 x 20 that may grow to 8 x 40, in chunks of 4 x 10: 2 x 4 chunks.
      {"implicit", IMPLICIT, {4, 10, ELEMENT}, {8, 40}, {4, 20}, 6},
      {"implicit, first chunk", IMPLICIT, {4, 10, ELEMENT}, {8, 40}, {}, 0},
      {"fixed array", FIXED_ARRAY, {4, 10, ELEMENT}, {8, 40}, {4, 30}, 7},
      {"fixed array, second row", FIXED_ARRAY, {4, 10, ELEMENT}, {8, 40}, {4}, 4},
      // 8 x 30 growing along its second dimension, in chunks of 4 x 3.
      {"extensible array", EXTENSIBLE_ARRAY, {4, 3, ELEMENT}, {8, UNLIMITED}, {4, 3}, 3},
      {"extensible array, first row", EXTENSIBLE_ARRAY, {4, 3, ELEMENT}, {8, UNLIMITED}, {0, 3}, 2},
      // Growing along the middle of three: counts 3 and 2 behind it.
      {"extensible array, middle", EXTENSIBLE_ARRAY, {2, 2, 3, ELEMENT}, {6, UNLIMITED, 5}, {2, 4, 3}, 15},
      // Frames one per chunk: the chunk number is the frame number.
      {"extensible array, frames", EXTENSIBLE_ARRAY, {1, 4, 4, ELEMENT}, {UNLIMITED, 4, 4}, {7, 0, 0}, 7},
  };
  for (const Case& c : cases) {
    uint64_t chunkBytes = ELEMENT;
    for (size_t k = 0; k + 1 < c.sizes.size(); ++k) chunkBytes *= c.sizes[k];
    const Found chunk = lookup(numberedChunks(c.type, c.sizes), c.offset, c.maxDims);
    EXPECT_EQ(chunk.address, CHUNKS + c.chunk * chunkBytes) << c.name;
    EXPECT_EQ(chunk.size, chunkBytes) << c.name;
    EXPECT_EQ(chunk.filterMask, 0u) << c.name;
  }
  for (uint8_t type : {IMPLICIT, FIXED_ARRAY}) {
    const FileImage image = numberedChunks(type, {4, 10, ELEMENT});
    EXPECT_EQ(failure(image, {8, 0}, {8, 40}), "NotFound: chunk offset outside the dataset") << int{type};
    EXPECT_EQ(failure(image, {0, 40}, {8, 40}), "NotFound: chunk offset outside the dataset") << int{type};
  }
  EXPECT_EQ(failure(numberedChunks(EXTENSIBLE_ARRAY, {4, 3, ELEMENT}), {8, 0}, {8, UNLIMITED}),
            "NotFound: chunk offset outside the dataset");
}

// Elements of 8 + W + 4 bytes record the stored size in W bytes and the
// filter mask; the chunk is that many bytes.
TEST(ChunkIndex, ArrayElementsOfFilteredChunksGiveTheirStoredSize) {
  for (uint8_t type : {FIXED_ARRAY, EXTENSIBLE_ARRAY}) {
    for (uint8_t elementSize : {uint8_t{14}, uint8_t{16}}) {
      const Found chunk = lookup(numberedChunks(type, {1, 4, 4, ELEMENT}, elementSize), {5, 0, 0}, {16, 4, 4});
      EXPECT_EQ(chunk.address, CHUNKS + 5 * 32u) << int{type} << " " << int{elementSize};
      EXPECT_EQ(chunk.size, 15u) << int{type} << " " << int{elementSize};
      EXPECT_EQ(chunk.filterMask, 5u) << int{type} << " " << int{elementSize};
    }
  }
}

// A version-2 B-tree at INDEX of chunk records of `recordSize` bytes (type 10
// unfiltered, 11 filtered) in one leaf at BLOCK: the chunk address, for
// filtered chunks the stored size and mask, then the scaled offsets.
struct ChunkRecord {
  uint64_t address;
  uint64_t storedSize;
  uint32_t filterMask;
  Sizes scaled;
};

FileImage bTreeOfChunks(uint16_t recordSize, const std::vector<ChunkRecord>& records) {
  FileImage image = layoutV4(0, {4, 10, ELEMENT}, BTREE_V2, INDEX);
  const bool filtered = recordSize != 8 + 8 * 2;
  image.putBytes(INDEX, std::string("BTHD")).put8(INDEX + 5, filtered ? 11 : 10).put32(INDEX + 6, 512);
  image.put16(INDEX + 10, recordSize).put16(INDEX + 12, 0).put64(INDEX + 16, BLOCK);
  image.put16(INDEX + 24, static_cast<uint16_t>(records.size())).put64(INDEX + 26, records.size()).seal(INDEX, 34);
  image.putBytes(BLOCK, std::string("BTLF"));
  for (size_t i = 0; i < records.size(); ++i) {
    const size_t record = BLOCK + 6 + recordSize * i;
    image.put64(record, records[i].address);
    const size_t sizeWidth = recordSize - 8 - 16 - 4;
    if (filtered && sizeWidth <= 8) {
      image.put(record + 8, records[i].storedSize, sizeWidth).put32(record + 8 + sizeWidth, records[i].filterMask);
    }
    for (size_t k = 0; k < 2; ++k) image.put64(record + recordSize - 16 + 8 * k, records[i].scaled[k]);
  }
  image.seal(BLOCK, 6 + recordSize * records.size());
  image.put8(CHUNKS + 200, 0);
  return image;
}

TEST(BTreeVersion2Index, FindsChunksByTheirScaledOffsets) {
  const std::vector<ChunkRecord> records{{CHUNKS, 33, 1, {0, 3}}, {CHUNKS + 100, 44, 0, {1, 2}}};
  const FileImage unfiltered = bTreeOfChunks(24, records);
  const Found plain = lookup(unfiltered, {4, 20}, {UNLIMITED, UNLIMITED});
  EXPECT_EQ(plain.address, CHUNKS + 100);
  EXPECT_EQ(plain.size, 80u);
  EXPECT_EQ(failure(unfiltered, {4, 30}, {UNLIMITED, UNLIMITED}), "NotFound: chunk not found");

  // A 2-byte stored size and the filter mask between address and offsets.
  const FileImage filtered = bTreeOfChunks(30, records);
  const Found stored = lookup(filtered, {0, 30}, {UNLIMITED, UNLIMITED});
  EXPECT_EQ(stored.address, CHUNKS);
  EXPECT_EQ(stored.size, 33u);
  EXPECT_EQ(stored.filterMask, 1u);

  // No room for a stored size, or a size wider than 8 bytes.
  for (uint16_t recordSize : {uint16_t{28}, uint16_t{37}}) {
    EXPECT_EQ(failure(bTreeOfChunks(recordSize, records), {4, 20}, {UNLIMITED, UNLIMITED}),
              "Unsupported: chunk record size " + std::to_string(recordSize) + " not supported.");
  }
}

// Every index reports a chunk it does not store as not found, never as a
// fault: an index never allocated, a leaf without the chunk, an element
// holding the undefined address.
TEST(ChunkIndex, AChunkNeverWrittenIsNotFound) {
  struct Case {
    const char* name;
    FileImage image;
    Sizes maxDims;
    const char* message;
  };
  const std::vector<uint8_t> sizes{1, 4, 4, ELEMENT};
  const std::string invalid = "NotFound: object pointing to invalid address";
  FileImage fixedElement = numberedChunks(FIXED_ARRAY, sizes);
  fixedElement.put64(BLOCK + 14, UNDEFINED).seal(BLOCK, 14 + 16 * 8);
  FileImage extensibleElement = numberedChunks(EXTENSIBLE_ARRAY, sizes);
  extensibleElement.put64(BLOCK + 14, UNDEFINED).seal(BLOCK, 14 + 16 * 8 + 31 * 8);
  FileImage leaf = layoutV3({1, 4, 4, ELEMENT}, INDEX);
  putChunkNode(leaf, INDEX, 0, {{1, 0, 0}, {2, 0, 0}}, {CHUNKS});
  const Case cases[] = {
      {"version-1 B-tree never allocated", layoutV3({1, 4, 4, ELEMENT}, UNDEFINED), {}, invalid.c_str()},
      {"version-1 B-tree leaf", leaf, {}, "NotFound: Not found"},
      {"single chunk never written",
       layoutV4(0x02, sizes, SINGLE_CHUNK, UNDEFINED, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       {1, 4, 4},
       invalid.c_str()},
      {"implicit never allocated", layoutV4(0, sizes, IMPLICIT, UNDEFINED), {16, 4, 4}, invalid.c_str()},
      {"fixed array never allocated", layoutV4(0, sizes, FIXED_ARRAY, UNDEFINED), {16, 4, 4}, invalid.c_str()},
      {"fixed array element", fixedElement, {16, 4, 4}, invalid.c_str()},
      {"extensible array never allocated", layoutV4(0, sizes, EXTENSIBLE_ARRAY, UNDEFINED), {UNLIMITED, 4, 4},
       invalid.c_str()},
      {"extensible array element", extensibleElement, {UNLIMITED, 4, 4}, invalid.c_str()},
      {"version-2 B-tree never allocated", layoutV4(0, sizes, BTREE_V2, UNDEFINED), {UNLIMITED, 4, 4},
       invalid.c_str()},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.image, {0, 0, 0}, c.maxDims), c.message) << c.name;
}

}  // namespace
