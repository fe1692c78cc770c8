// The data layout message, built byte by byte for the cases the HDF5 writer
// cannot produce (exact field positions, other widths, corrupt messages). The
// chunk lookups through the indexes it names are tested in ChunkIndexTest,
// real files in DatasetTest.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/error_kind.h"
#include "util/Errors.h"
#include "hdf5/H5DataLayoutMsg.h"
#include "support/file_image.h"

namespace {

using Sizes = std::vector<uint64_t>;
constexpr uint64_t UNDEFINED = H5Object::UNDEFINED_ADDRESS;
constexpr size_t MESSAGE = 16;

std::string failure(const FileImage& image) {
  try {
    H5DataLayoutMsg(image.view(MESSAGE)).getRawData();
  } catch (const std::exception& error) {
    return errorOutcome(error);
  }
  return "no failure";
}

TEST(H5DataLayoutMsg, CompactAndContiguousDataAreReadWhole) {
  FileImage compact(0);
  compact.putBytes(MESSAGE, {3, 0}).put16(MESSAGE + 2, 6).putBytes(MESSAGE + 4, std::string("abcdef"));
  const H5DataLayoutMsg::ConstDataPointer inMessage = H5DataLayoutMsg(compact.view(MESSAGE)).getRawData();
  EXPECT_EQ(inMessage.address, MESSAGE + 4);
  EXPECT_EQ(inMessage.size, 6u);

  FileImage contiguous(0);
  contiguous.putBytes(MESSAGE, {3, 1}).put64(MESSAGE + 2, 100).put64(MESSAGE + 10, 40);
  contiguous.put8(139, 0);
  const H5DataLayoutMsg layout(contiguous.view(MESSAGE));
  EXPECT_FALSE(layout.isChunked());
  const H5DataLayoutMsg::ConstDataPointer block = layout.getRawData();
  EXPECT_EQ(block.address, 100u);
  EXPECT_EQ(block.size, 40u);

  contiguous.put64(MESSAGE + 10, 41);  // one byte more than the file holds
  EXPECT_EQ(failure(contiguous), "OutsideFile: read outside of file");
  contiguous.put64(MESSAGE + 2, UNDEFINED);  // storage never allocated
  EXPECT_EQ(failure(contiguous), "NotFound: object pointing to invalid address");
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

// A version-4 chunked layout at MESSAGE of a 3-dimensional dataset, its
// chunk sizes 2 bytes wide (chunks of 1 x 300 x 400 elements of 4 bytes):
// the index type sits at 5 + 2 x 4 = 13, its fields follow.
FileImage layoutV4(uint8_t flags, uint8_t type) {
  FileImage image(0);
  image.putBytes(MESSAGE, {4, 2, flags, 4, 2});
  image.put16(MESSAGE + 5, 1).put16(MESSAGE + 7, 300).put16(MESSAGE + 9, 400).put16(MESSAGE + 11, 4);
  image.put8(MESSAGE + 13, type);
  image.put64(MESSAGE + 40, 0);
  return image;
}

TEST(H5DataLayoutMsg, TheChunkShapeLeavesOutTheElementSize) {
  FileImage v3(0);
  v3.putBytes(MESSAGE, {3, 2, 4}).put64(MESSAGE + 3, 4096);
  v3.put32(MESSAGE + 11, 1).put32(MESSAGE + 15, 512).put32(MESSAGE + 19, 1024).put32(MESSAGE + 23, 4);
  const H5DataLayoutMsg version3(v3.view(MESSAGE));
  EXPECT_TRUE(version3.isChunked());
  EXPECT_EQ(version3.chunkDims(), 4);
  EXPECT_EQ(version3.chunkShape(), (Sizes{1, 512, 1024}));
  EXPECT_EQ(version3.chunkBTreeAddress(), 4096u);

  const FileImage v4 = layoutV4(0, 4);
  const H5DataLayoutMsg version4(v4.view(MESSAGE));
  EXPECT_EQ(version4.dimensionSize(), 2u);
  EXPECT_EQ(version4.chunkShape(), (Sizes{1, 300, 400}));
  EXPECT_EQ(version4.chunkIndexingType(), 4);
  EXPECT_EQ(failure(layoutV4(0, 4)), "Damaged: wrong layout class") << "chunks are found through the index";
}

// Each index type's fields, read where the chunk sizes end.
TEST(H5DataLayoutMsg, EachChunkIndexTypeKeepsItsAddressBehindItsParameters) {
  constexpr size_t Q = MESSAGE + 13;
  struct Case {
    const char* name;
    uint8_t flags;
    uint8_t type;
    size_t at;  // of the address
    uint64_t (H5DataLayoutMsg::*address)() const;
  };
  const Case cases[] = {
      {"single chunk", 0, 1, Q + 1, &H5DataLayoutMsg::singleChunkAddress},
      {"filtered single chunk", 0x02, 1, Q + 13, &H5DataLayoutMsg::singleChunkAddress},
      {"implicit", 0, 2, Q + 1, &H5DataLayoutMsg::implicitChunksAddress},
      {"fixed array", 0, 3, Q + 2, &H5DataLayoutMsg::fixedArrayAddress},
      {"extensible array", 0, 4, Q + 6, &H5DataLayoutMsg::extensibleArrayAddress},
      {"version-2 B-tree", 0, 5, Q + 7, &H5DataLayoutMsg::bTreeVersion2Address},
  };
  for (const Case& c : cases) {
    FileImage image = layoutV4(c.flags, c.type);
    image.put64(c.at, 0x123456789A);
    const H5DataLayoutMsg layout(image.view(MESSAGE));
    EXPECT_EQ(layout.chunkIndexingType(), c.type) << c.name;
    EXPECT_EQ((layout.*c.address)(), 0x123456789Au) << c.name;
    EXPECT_EQ(layout.singleChunkFiltered(), c.flags == 0x02) << c.name;
    EXPECT_FALSE(layout.edgeChunksUnfiltered()) << c.name;
  }

  // The filtered single chunk's stored size and filter mask precede its address.
  FileImage filtered = layoutV4(0x02 | 0x01, 1);
  filtered.put64(Q + 1, 29).put32(Q + 9, 0x80000001);
  const H5DataLayoutMsg layout(filtered.view(MESSAGE));
  EXPECT_EQ(layout.singleChunkStoredSize(), 29u);
  EXPECT_EQ(layout.singleChunkFilterMask(), 0x80000001u);
  EXPECT_TRUE(layout.edgeChunksUnfiltered());
}

// The fields behind the chunk shape are read only when asked for: a message
// too short for them still gives its shape, and fails where they are read.
TEST(H5DataLayoutMsg, IndexFieldsPastTheMessageFailWhenRead) {
  const FileImage image = layoutV4(0, 3);
  const H5DataLayoutMsg whole(image.view(MESSAGE).bounded(13));
  EXPECT_EQ(whole.chunkShape(), (Sizes{1, 300, 400}));
  EXPECT_THROW(whole.chunkIndexingType(), std::runtime_error);
  const H5DataLayoutMsg typeOnly(image.view(MESSAGE).bounded(14));
  EXPECT_EQ(typeOnly.chunkIndexingType(), 3);
  EXPECT_THROW(typeOnly.fixedArrayAddress(), std::runtime_error);
}

}  // namespace
