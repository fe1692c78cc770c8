// Fixed and extensible array chunk indexes, built byte by byte where the HDF5
// writer cannot produce the case (exact positions, pages never written,
// corrupt parameters). Real files are read in DatasetTest.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "util/Errors.h"
#include "hdf5/H5Checksum.h"
#include "hdf5/H5ExtensibleArray.h"
#include "hdf5/H5FixedArray.h"
#include "support/file_image.h"

namespace {

constexpr uint64_t UNDEFINED = H5Object::UNDEFINED_ADDRESS;
constexpr size_t HEADER = 0;
constexpr size_t DATA_BLOCK = 64;

FileImage fixedArray(uint8_t elementSize, uint8_t pageBits, uint64_t n) {
  FileImage image(0);
  image.putBytes(HEADER, std::string("FAHD")).put8(HEADER + 6, elementSize).put8(HEADER + 7, pageBits);
  image.put64(HEADER + 8, n).put64(HEADER + 16, DATA_BLOCK);
  image.putBytes(DATA_BLOCK, std::string("FADB"));
  return image;
}

// The checksums of the header, the data block and each of its pages (the
// last one holds the elements that remain), once every field is written.
void sealFixedArray(FileImage& image, uint8_t elementSize, uint8_t pageBits, uint64_t n) {
  image.seal(HEADER, 24);
  const uint64_t pe = uint64_t{1} << pageBits;
  if (n <= pe) {
    image.seal(DATA_BLOCK, 14 + n * elementSize);
    return;
  }
  const uint64_t pages = (n + pe - 1) / pe;
  const uint64_t bitmap = (pages + 7) / 8;
  image.seal(DATA_BLOCK, 14 + bitmap);
  for (uint64_t p = 0; p < pages; ++p) {
    image.seal(DATA_BLOCK + 14 + bitmap + 4 + p * (pe * elementSize + 4), std::min(pe, n - p * pe) * elementSize);
  }
}

TEST(H5FixedArray, ElementsLieDirectlyInTheDataBlockOrInItsPages) {
  struct Case {
    uint64_t n;
    uint64_t index;
    size_t position;  // of the element, from the data block's start
  };
  const Case cases[] = {
      {100, 7, 14 + 7 * 8},                                     // one page's worth or less: no pages
      {1024, 1023, 14 + 1023 * 8},                              // exactly one page: still not paged
      {3000, 2500, 14 + 1 + 4 + 2 * (1024 * 8 + 4) + 452 * 8},  // three pages, a 1-byte bitmap
  };
  for (const Case& c : cases) {
    FileImage image = fixedArray(8, 10, c.n);
    image.putBytes(DATA_BLOCK + 14, {0xE0});  // pages 0-2 written (in the paged case; harmless otherwise)
    image.put64(DATA_BLOCK + c.position, 0xABCDEF);
    sealFixedArray(image, 8, 10, c.n);
    const H5FixedArrayHeader header(image.view(HEADER));
    EXPECT_EQ(header.numElements(), c.n);
    const H5ChunkElement element = header.element(c.index);
    EXPECT_EQ(element.address, 0xABCDEFu) << c.n << " elements";
    EXPECT_FALSE(element.filtered);
  }
}

TEST(H5FixedArray, FilteredElementsCarryTheStoredSizeAndTheFilterMask) {
  FileImage image = fixedArray(16, 10, 10);  // 8 address + 4 size + 4 filter mask
  image.put64(DATA_BLOCK + 14 + 3 * 16, 4096).put32(DATA_BLOCK + 14 + 3 * 16 + 8, 777);
  image.put32(DATA_BLOCK + 14 + 3 * 16 + 12, 0x80000001);
  sealFixedArray(image, 16, 10, 10);
  const H5ChunkElement element = H5FixedArrayHeader(image.view(HEADER)).element(3);
  EXPECT_EQ(element.address, 4096u);
  EXPECT_TRUE(element.filtered);
  EXPECT_EQ(element.storedSize, 777u);
  EXPECT_EQ(element.filterMask, 0x80000001u);
}

TEST(H5FixedArray, ChunksOutsideTheArrayOrOnPagesNeverWrittenAreNotFound) {
  FileImage image = fixedArray(8, 10, 3000);
  image.putBytes(DATA_BLOCK + 14, {0xA0});  // pages 0 and 2 written, page 1 not
  sealFixedArray(image, 8, 10, 3000);
  const H5FixedArrayHeader header(image.view(HEADER));
  EXPECT_NO_THROW(header.element(2999));
  EXPECT_THROW(header.element(1500), NotFound);
  EXPECT_THROW(header.element(3000), NotFound);

  FileImage unallocated = fixedArray(8, 10, 10);
  unallocated.put64(HEADER + 16, UNDEFINED).seal(HEADER, 24);
  EXPECT_THROW(H5FixedArrayHeader{unallocated.view(HEADER)}, NotFound);
  FileImage oddElements = fixedArray(9, 10, 10);
  sealFixedArray(oddElements, 9, 10, 10);
  EXPECT_THROW(H5FixedArrayHeader{oddElements.view(HEADER)}, std::runtime_error);
}

// One flipped byte in the header, in the data block's prefix or bitmap, or in
// the page an element is read from is found before it is used.
TEST(H5FixedArray, EveryBlockAndPageIsCheckedAgainstItsChecksum) {
  struct Case {
    size_t flipped;
    const char* structure;
  };
  const size_t page2 = DATA_BLOCK + 14 + 1 + 4 + 2 * (1024 * 8 + 4);
  const Case cases[] = {
      {HEADER + 16, "checksum mismatch in fixed array header at address 0"},
      {DATA_BLOCK + 5, "checksum mismatch in fixed array data block at address 64"},
      {page2 + 452 * 8, "checksum mismatch in fixed array data block page at address 16475"},
  };
  for (const Case& c : cases) {
    FileImage image = fixedArray(8, 10, 3000);
    image.putBytes(DATA_BLOCK + 14, {0xE0});
    sealFixedArray(image, 8, 10, 3000);
    EXPECT_NO_THROW(H5FixedArrayHeader(image.view(HEADER)).element(2500));
    image.flip(c.flipped);
    try {
      H5FixedArrayHeader(image.view(HEADER)).element(2500);
      FAIL() << "byte " << c.flipped << " changed unnoticed";
    } catch (const H5ChecksumMismatch& error) {
      EXPECT_STREQ(error.what(), c.structure);
    }
  }
}

// An extensible array with the library's parameters (32 bits, 4 elements in
// the index block, data blocks of at least 16 elements, secondary blocks of at
// least 4 data blocks, pages of 1024 elements) and 8-byte elements. Its blocks
// sit where the chunks of the worked lookups below need them; every other
// block address is undefined.
constexpr size_t INDEX_BLOCK = 1000;
constexpr size_t INDEX_ELEMENTS = INDEX_BLOCK + 14;
constexpr size_t DATA_BLOCK_SLOTS = INDEX_ELEMENTS + 4 * 8;   // 6 slots
constexpr size_t SECONDARY_SLOTS = DATA_BLOCK_SLOTS + 6 * 8;  // 25 slots
constexpr size_t PREFIX = 18;                                 // of secondary and data blocks

FileImage extensibleArray() {
  FileImage image(0);
  image.putBytes(HEADER, std::string("EAHD")).putBytes(HEADER + 6, {8, 32, 4, 16, 4, 10});
  image.put64(HEADER + 60, INDEX_BLOCK);
  image.putBytes(INDEX_BLOCK, std::string("EAIB"));
  for (size_t slot = 0; slot < 4 + 6 + 25; ++slot) image.put64(INDEX_ELEMENTS + 8 * slot, UNDEFINED);
  return image;
}

// The checksums of the header, the index block and the `blocks` (their
// address and the bytes before their checksum), once every field is written.
void sealExtensibleArray(FileImage& image, std::initializer_list<std::pair<size_t, size_t>> blocks) {
  image.seal(HEADER, 68).seal(INDEX_BLOCK, SECONDARY_SLOTS + 25 * 8 - INDEX_BLOCK);
  for (const auto& [address, length] : blocks) image.seal(address, length);
}

// Level u's secondary block at `address`, with `dataBlocks` undefined data
// block addresses behind a bitmap of `bitmap` bytes.
void putSecondaryBlock(FileImage& image, size_t level, size_t address, size_t bitmap, size_t dataBlocks) {
  image.put64(SECONDARY_SLOTS + 8 * (level - 4), address).putBytes(address, std::string("EASB"));
  for (size_t d = 0; d < dataBlocks; ++d) image.put64(address + PREFIX + bitmap + 8 * d, UNDEFINED);
}

// The blocks of the worked lookups: each chunk i's element holds i.
FileImage workedLookups() {
  FileImage image = extensibleArray();
  // i = 2: the index block's own elements.
  image.put64(INDEX_ELEMENTS + 2 * 8, 2);
  // i = 19: level 0, the data block in slot 0, element 15.
  image.put64(DATA_BLOCK_SLOTS, 2000).put64(2000 + PREFIX + 15 * 8, 19);
  // i = 100: level 2, its second data block (slot 3), element 16.
  image.put64(DATA_BLOCK_SLOTS + 3 * 8, 3000).put64(3000 + PREFIX + 16 * 8, 100);
  // i = 244: level 4, the first through a secondary block; data block 0, element 0.
  putSecondaryBlock(image, 4, 4000, 0, 4);
  image.put64(4000 + PREFIX, 5000).put64(5000 + PREFIX, 244);
  // i = 5000: level 8, data block 3, element 148.
  putSecondaryBlock(image, 8, 6000, 0, 16);
  image.put64(6000 + PREFIX + 3 * 8, 7000).put64(7000 + PREFIX + 148 * 8, 5000);
  // i = 69999: level 12, data block 4, element 379.
  putSecondaryBlock(image, 12, 12000, 0, 64);
  image.put64(12000 + PREFIX + 4 * 8, 40000).put64(40000 + PREFIX + 379 * 8, 69999);
  // i = 200000: level 13, paged (2 pages per data block, a 1-byte bitmap per
  // data block numbered continuously); data block 33, page 1 (bit 67: byte 8,
  // mask 0x10), element 332 of the page.
  putSecondaryBlock(image, 13, 17000, 64, 64);
  image.putBytes(17000 + PREFIX + 8, {0x10});
  image.put64(17000 + PREFIX + 64 + 33 * 8, 20000);
  image.put64(20000 + PREFIX + 4 + 1 * (1024 * 8 + 4) + 332 * 8, 200000);
  sealExtensibleArray(image, {{2000, PREFIX + 16 * 8},
                              {3000, PREFIX + 32 * 8},
                              {4000, PREFIX + 4 * 8},
                              {5000, PREFIX + 64 * 8},
                              {6000, PREFIX + 16 * 8},
                              {7000, PREFIX + 256 * 8},
                              {12000, PREFIX + 64 * 8},
                              {40000, PREFIX + 1024 * 8},
                              {17000, PREFIX + 64 + 64 * 8},
                              {20000, PREFIX},
                              {20000 + PREFIX + 4 + 1024 * 8 + 4, 1024 * 8}});
  return image;
}

TEST(H5ExtensibleArray, FindsEveryElementThroughTheBlocksOfItsLevel) {
  const FileImage image = workedLookups();
  const H5ExtensibleArrayHeader header(image.view(HEADER));
  for (uint64_t i : {2u, 19u, 100u, 244u, 5000u, 69999u, 200000u}) {
    EXPECT_EQ(header.element(i).address, i) << "element " << i;
  }
}

TEST(H5ExtensibleArray, ChunksBehindBlocksNeverWrittenAreNotFound) {
  FileImage image = extensibleArray();
  image.put64(INDEX_ELEMENTS + 8, UNDEFINED);
  putSecondaryBlock(image, 4, 4000, 0, 4);
  image.put64(4000 + PREFIX, 5000).put64(5000 + PREFIX + 64 * 8, 0);
  putSecondaryBlock(image, 13, 10000, 64, 64);
  image.putBytes(10000 + PREFIX + 8, {0x10});  // only page 1 of data block 33
  image.put64(10000 + PREFIX + 64 + 33 * 8, 20000).put64(20000 + 16414, 0);
  sealExtensibleArray(image, {{4000, PREFIX + 4 * 8},
                              {5000, PREFIX + 64 * 8},
                              {10000, PREFIX + 64 + 64 * 8},
                              {20000, PREFIX},
                              {20000 + PREFIX + 4 + 1024 * 8 + 4, 1024 * 8}});
  const H5ExtensibleArrayHeader header(image.view(HEADER));

  EXPECT_EQ(header.element(1).address, UNDEFINED);  // the element itself says so; its reader refuses it
  EXPECT_NO_THROW(header.element(244));
  EXPECT_NO_THROW(header.element(200000));
  struct Case {
    uint64_t i;
    const char* where;
  };
  for (const Case& c : {Case{19, "data block slot of the index block"},
                        Case{244 + 64, "data block slot of a secondary block"}, Case{500, "secondary block slot"},
                        Case{200000 - 1024, "page bit"}, Case{uint64_t{1} << 40, "beyond the array's largest index"}}) {
    EXPECT_THROW(header.element(c.i), NotFound) << c.where;
  }
}

// One flipped byte in any block on a chunk's way is found before the block
// is used: the header, the index block, a secondary block, a data block, a
// paged data block's prefix and the page read.
TEST(H5ExtensibleArray, EveryBlockIsCheckedAgainstItsChecksum) {
  struct Case {
    size_t flipped;
    uint64_t chunk;
    const char* structure;
  };
  const Case cases[] = {
      {HEADER + 20, 2, "checksum mismatch in extensible array header at address 0"},
      {INDEX_ELEMENTS + 3 * 8, 2, "checksum mismatch in extensible array index block at address 1000"},
      {2000 + PREFIX + 3 * 8, 19, "checksum mismatch in extensible array data block at address 2000"},
      {6000 + PREFIX + 8, 5000, "checksum mismatch in extensible array secondary block at address 6000"},
      {20000 + 14, 200000, "checksum mismatch in extensible array data block at address 20000"},
      {20000 + PREFIX + 4 + 1024 * 8 + 4 + 5, 200000,
       "checksum mismatch in extensible array data block page at address 28218"},
  };
  for (const Case& c : cases) {
    FileImage image = workedLookups();
    image.flip(c.flipped);
    try {
      H5ExtensibleArrayHeader(image.view(HEADER)).element(c.chunk);
      FAIL() << "byte " << c.flipped << " changed unnoticed";
    } catch (const H5ChecksumMismatch& error) {
      EXPECT_STREQ(error.what(), c.structure);
    }
  }
}

TEST(H5ExtensibleArray, RefusesParametersOutsideTheFormat) {
  struct Case {
    size_t field;
    uint8_t value;
  };
  for (const Case& c : {Case{6, 10},      // element size of neither encoding
                        Case{7, 65},      // more than 64 bits
                        Case{9, 24},      // data blocks not a power of two
                        Case{10, 1},      // secondary blocks of one data block
                        Case{11, 64}}) {  // pages of 2^64 elements
    FileImage image = extensibleArray();
    image.put8(HEADER + c.field, c.value);
    sealExtensibleArray(image, {});
    EXPECT_THROW(H5ExtensibleArrayHeader{image.view(HEADER)}, std::runtime_error) << "field " << c.field;
  }
  FileImage unwritten = extensibleArray();
  unwritten.put64(HEADER + 60, UNDEFINED);
  sealExtensibleArray(unwritten, {});
  EXPECT_THROW(H5ExtensibleArrayHeader{unwritten.view(HEADER)}, NotFound);
}

}  // namespace
