// The data layout message and its chunk lookups, built byte by byte for the
// cases the HDF5 writer cannot produce (exact index positions, other chunk
// shapes, corrupt messages). Real files are read in DatasetTest.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/error_kind.h"
#include "util/Errors.h"
#include "hdf5/H5DataLayoutMsg.h"
#include "hdf5/H5DataspaceMsg.h"
#include "support/file_image.h"

namespace {

using Offset = std::vector<size_t>;
using Sizes = std::vector<uint64_t>;
constexpr uint64_t UNDEFINED = H5Object::UNDEFINED_ADDRESS;
constexpr size_t MESSAGE = 16;

// A version-4 chunked layout message at MESSAGE with 1-byte chunk sizes (the
// last is the element size), the index type, `parameters` and the index address.
FileImage layoutV4(uint8_t flags, const std::vector<uint8_t>& sizes, uint8_t type,
                   const std::vector<uint8_t>& parameters, uint64_t address) {
  FileImage image(0);
  image.putBytes(MESSAGE, {4, 2, flags, static_cast<uint8_t>(sizes.size()), 1});
  size_t at = MESSAGE + 5;
  for (uint8_t size : sizes) image.put8(at++, size);
  image.put8(at++, type);
  for (uint8_t parameter : parameters) image.put8(at++, parameter);
  image.put64(at, address);
  return image;
}

std::string failure(const FileImage& image, const Offset& offset, const Sizes& maxDims = {}) {
  try {
    H5DataLayoutMsg(image.view(MESSAGE)).getRawData(2, offset, maxDims);
  } catch (const std::exception& error) {
    return errorOutcome(error);
  }
  return "no failure";
}

TEST(H5DataLayoutMsg, CompactAndContiguousDataAreReadWhole) {
  FileImage compact(0);
  compact.putBytes(MESSAGE, {3, 0}).put16(MESSAGE + 2, 6).putBytes(MESSAGE + 4, std::string("abcdef"));
  const H5DataLayoutMsg::ConstDataPointer inMessage = H5DataLayoutMsg(compact.view(MESSAGE)).getRawData(2, {7, 7}, {});
  EXPECT_EQ(inMessage.address, compact.view().fileAddress() + MESSAGE + 4);
  EXPECT_EQ(inMessage.size, 6u);

  FileImage contiguous(0);
  contiguous.putBytes(MESSAGE, {3, 1}).put64(MESSAGE + 2, 100).put64(MESSAGE + 10, 40);
  contiguous.put8(139, 0);
  const H5DataLayoutMsg layout(contiguous.view(MESSAGE));
  EXPECT_FALSE(layout.isChunked());
  const H5DataLayoutMsg::ConstDataPointer block = layout.getRawData(4, {}, {});
  EXPECT_EQ(block.address, contiguous.view().fileAddress() + 100);
  EXPECT_EQ(block.size, 40u);

  contiguous.put64(MESSAGE + 10, 41);  // one byte more than the file holds
  EXPECT_EQ(failure(contiguous, {}), "OutsideFile: read outside of file");
  contiguous.put64(MESSAGE + 2, UNDEFINED);  // storage never allocated
  EXPECT_EQ(failure(contiguous, {}), "NotFound: object pointing to invalid address");
}

TEST(H5DataLayoutMsg, RefusesLayoutsItCannotRead) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* message;
  };
  const Case cases[] = {
      {{4, 4}, "Data Layout Message layout class 4 not supported."},
      {{3, 3}, "Data Layout Message version 3 not supported for virtual storage."},
      {{2, 2, 2}, "Data Layout Message version 2 not supported for chunked storage."},
      {{5, 2, 0, 2, 1, 1, 2}, "Data Layout Message version 5 not supported for chunked storage."},
      {{4, 2, 0, 2, 8, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0},
       "Data Layout Message: dimension size of 8 not supported."},
      {{4, 2, 0, 0, 1}, "Data Layout Message dimensionality 0 not supported."},
      {{3, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0},
       "Data Layout Message chunk size 0 not supported."},
  };
  for (const Case& c : cases) {
    FileImage image(0);
    for (size_t i = 0; i < c.bytes.size(); ++i) image.put8(MESSAGE + i, c.bytes[i]);
    image.put64(MESSAGE + 32, 0);
    try {
      H5DataLayoutMsg{image.view(MESSAGE)};
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.message);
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
    for (size_t k = 0; k < keys[i].size(); ++k) image.put64(entry + 8 + 8 * k, keys[i][k]);
    if (i < children.size()) image.put64(entry + 8 + 8 * coordinates, children[i]);
  }
}

// A version-3 chunked layout at MESSAGE whose B-tree root is at `root`.
FileImage layoutV3(const std::vector<uint32_t>& sizes, uint64_t root) {
  FileImage image(0);
  image.putBytes(MESSAGE, {3, 2, static_cast<uint8_t>(sizes.size())}).put64(MESSAGE + 3, root);
  for (size_t i = 0; i < sizes.size(); ++i) image.put32(MESSAGE + 11 + 4 * i, sizes[i]);
  return image;
}

TEST(H5DataLayoutMsg, Version3ChunksAreFoundByDescendingTheBTree) {
  // A one-dimensional dataset in chunks of 5 elements: the root's children
  // start at 5, 10 and 20; the leaves hold 5 | 10, 15 | 20, 25.
  FileImage image = layoutV3({5, 2}, 200);
  putChunkNode(image, 200, 1, {{5}, {10}, {20}, {30}}, {400, 600, 800});
  putChunkNode(image, 400, 0, {{5}, {10}}, {5000});
  putChunkNode(image, 600, 0, {{10}, {15}, {20}}, {5010, 5015});
  putChunkNode(image, 800, 0, {{20}, {25}, {30}}, {5020, 5025});
  image.put64(6000, 0);
  const H5DataLayoutMsg layout(image.view(MESSAGE));
  EXPECT_EQ(layout.chunkShape(), Sizes{5});
  struct Case {
    size_t offset;
    size_t address;
    uint64_t storedSize;  // the entry's, whatever the chunk's raw size
  };
  for (const Case& c : {Case{5, 5000, 100}, Case{15, 5015, 101}, Case{20, 5020, 100}, Case{25, 5025, 101}}) {
    const H5DataLayoutMsg::ConstDataPointer chunk = layout.getRawData(2, {c.offset}, {});
    EXPECT_EQ(chunk.address, image.view().fileAddress() + c.address) << "offset " << c.offset;
    EXPECT_EQ(chunk.size, c.storedSize) << "offset " << c.offset;
  }
  EXPECT_EQ(failure(image, {0}), "out_of_range: Not found");   // below every key
  EXPECT_EQ(failure(image, {30}), "out_of_range: Not found");  // no such leaf entry
  EXPECT_EQ(failure(image, {7}), "out_of_range: no chunk starts at the chunk offset");
  EXPECT_EQ(failure(image, {5, 0}), "out_of_range: chunk offset has more coordinates than the dataset");
}

TEST(H5DataLayoutMsg, Version3KeysAreOrderedByTheirFirstCoordinateFirst) {
  // Chunks of 8 x 8 of a 256 x 256 image, keyed as the library orders them:
  // row-major, the first coordinate the most significant.
  FileImage image = layoutV3({8, 8, 2}, 200);
  putChunkNode(image, 200, 1, {{0, 0}, {8, 200}, {24, 144}, {40, 0}}, {400, 600, 800});
  putChunkNode(image, 400, 0, {{0, 0}, {8, 200}}, {5000});
  putChunkNode(image, 600, 0, {{8, 200}, {8, 208}, {16, 0}, {24, 144}}, {5100, 5200, 5300});
  putChunkNode(image, 800, 0, {{24, 144}, {40, 0}}, {5400});
  image.put64(6000, 0);
  const H5DataLayoutMsg layout(image.view(MESSAGE));
  EXPECT_EQ(layout.getRawData(2, {8, 208}, {}).address, image.view().fileAddress() + 5200);
  EXPECT_EQ(layout.getRawData(2, {16, 0}, {}).address, image.view().fileAddress() + 5300);
  EXPECT_EQ(layout.getRawData(2, {24, 144}, {}).address, image.view().fileAddress() + 5400);
}

TEST(H5DataLayoutMsg, AChunkTreeNeverWrittenHasNoChunks) {
  const FileImage image = layoutV3({1, 4, 4, 2}, UNDEFINED);
  EXPECT_EQ(failure(image, {0, 0, 0}), "NotFound: object pointing to invalid address");
}

TEST(H5DataLayoutMsg, SingleChunkIndexHoldsTheOnlyChunk) {
  // A 4 x 10 dataset of 2-byte elements stored as one chunk: 80 bytes raw.
  FileImage plain = layoutV4(0, {4, 10, 2}, 1, {}, 100);
  plain.put8(179, 0);
  const H5DataLayoutMsg::ConstDataPointer chunk = H5DataLayoutMsg(plain.view(MESSAGE)).getRawData(2, {}, {4, 10});
  EXPECT_EQ(chunk.address, plain.view().fileAddress() + 100);
  EXPECT_EQ(chunk.size, 80u);
  EXPECT_EQ(failure(plain, {4, 0}, {4, 10}), "out_of_range: chunk offset outside the dataset");

  // Filtered: the stored size (8 bytes) and the filter mask (4) come first.
  FileImage filtered = layoutV4(0x02, {4, 10, 2}, 1, {29, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 100);
  filtered.put8(179, 0);
  const H5DataLayoutMsg::ConstDataPointer stored =
      H5DataLayoutMsg(filtered.view(MESSAGE)).getRawData(2, {0, 0}, {4, 10});
  EXPECT_EQ(stored.address, filtered.view().fileAddress() + 100);
  EXPECT_EQ(stored.size, 29u);

  const FileImage unwritten =
      layoutV4(0x02, {4, 10, 2}, 1, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, UNDEFINED);
  EXPECT_EQ(failure(unwritten, {}, {4, 10}), "NotFound: object pointing to invalid address");
}

TEST(H5DataLayoutMsg, ImplicitChunksFollowEachOtherInRowMajorOrderOfTheMaximumShape) {
  // Shape 6 x 20 that may grow to 8 x 40, in chunks of 4 x 10: 2 x 4 chunks of
  // 80 bytes. The chunk at (4, 20) is chunk 1 * 4 + 2 = 6.
  FileImage image = layoutV4(0, {4, 10, 2}, 2, {}, 1000);
  image.put8(1000 + 8 * 80 - 1, 0);
  const Sizes maxDims{8, 40};
  const H5DataLayoutMsg::ConstDataPointer chunk = H5DataLayoutMsg(image.view(MESSAGE)).getRawData(2, {4, 20}, maxDims);
  EXPECT_EQ(chunk.address, image.view().fileAddress() + 1000 + 6 * 80);
  EXPECT_EQ(chunk.size, 80u);
  EXPECT_EQ(failure(image, {8, 0}, maxDims), "out_of_range: chunk offset outside the dataset");
  EXPECT_EQ(failure(image, {0, 40}, maxDims), "out_of_range: chunk offset outside the dataset");
  EXPECT_EQ(failure(image, {4, 5}, maxDims), "out_of_range: no chunk starts at the chunk offset");
  EXPECT_EQ(failure(image, {4, 20}, {8}), "runtime_error: dataspace rank does not match the chunk shape");
}

TEST(H5DataLayoutMsg, FixedArrayChunksAreNumberedLikeImplicitOnes) {
  FileImage image = layoutV4(0, {4, 10, 2}, 3, {10}, 200);
  image.putBytes(200, std::string("FAHD")).putBytes(206, {8, 10}).put64(208, 8).put64(216, 300);
  for (uint64_t i = 0; i < 8; ++i) image.put64(300 + 14 + 8 * i, 1000 + 100 * i);
  image.seal(200, 24).seal(300, 14 + 8 * 8);
  image.put8(2000, 0);
  const H5DataLayoutMsg::ConstDataPointer chunk = H5DataLayoutMsg(image.view(MESSAGE)).getRawData(2, {4, 30}, {8, 40});
  EXPECT_EQ(chunk.address, image.view().fileAddress() + 1700);  // chunk 1 * 4 + 3
  EXPECT_EQ(chunk.size, 80u);
}

TEST(H5DataLayoutMsg, ExtensibleArrayChunksPutTheUnlimitedDimensionFirst) {
  // Shape 8 x 30 growing along its second dimension, in chunks of 4 x 3: the
  // chunk at (4, 3) is chunk 1 * 2 + 1 = 3, the one at (0, 3) chunk 2.
  FileImage image = layoutV4(0, {4, 3, 2}, 4, {32, 4, 4, 16, 10}, 200);
  image.putBytes(200, std::string("EAHD")).putBytes(206, {8, 32, 4, 16, 4, 10}).put64(260, 300);
  for (uint64_t i = 0; i < 4; ++i) image.put64(300 + 14 + 8 * i, 1000 + 100 * i);
  image.seal(200, 68).seal(300, 14 + 4 * 8 + 31 * 8);  // 4 elements, 6 data and 25 secondary block addresses
  image.put8(2000, 0);
  const H5DataLayoutMsg layout(image.view(MESSAGE));
  const Sizes maxDims{8, H5DataspaceMsg::UNLIMITED};
  EXPECT_EQ(layout.getRawData(2, {4, 3}, maxDims).address, image.view().fileAddress() + 1300);
  EXPECT_EQ(layout.getRawData(2, {0, 3}, maxDims).address, image.view().fileAddress() + 1200);
  EXPECT_EQ(layout.getRawData(2, {4, 0}, maxDims).size, 24u);
}

TEST(H5DataLayoutMsg, FilteredChunksComeWithTheirStoredSize) {
  // Frames of 4 x 4 two-byte pixels (32 bytes raw) in an extensible array of
  // 8 + 2 + 4 byte elements.
  FileImage image = layoutV4(0, {1, 4, 4, 2}, 4, {32, 4, 4, 16, 10}, 200);
  image.putBytes(200, std::string("EAHD")).putBytes(206, {14, 32, 4, 16, 4, 10}).put64(260, 300);
  image.put64(300 + 14 + 14, 1000).put16(300 + 14 + 14 + 8, 21);
  image.seal(200, 68).seal(300, 14 + 4 * 14 + 31 * 8);
  image.put8(2000, 0);
  const H5DataLayoutMsg::ConstDataPointer chunk =
      H5DataLayoutMsg(image.view(MESSAGE)).getRawData(2, {1, 0, 0}, {H5DataspaceMsg::UNLIMITED, 4, 4});
  EXPECT_EQ(chunk.address, image.view().fileAddress() + 1000);
  EXPECT_EQ(chunk.size, 21u);
}

TEST(H5DataLayoutMsg, OtherChunkIndexesAreRefusedWhenRead) {
  const FileImage image = layoutV4(0, {1, 4, 4, 2}, 6, {}, 100);
  EXPECT_TRUE(H5DataLayoutMsg(image.view(MESSAGE)).isChunked());
  EXPECT_EQ(failure(image, {0, 0, 0}, {1, 4, 4}), "runtime_error: chunk indexing type 6 not supported.");
}

}  // namespace
