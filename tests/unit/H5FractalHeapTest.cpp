#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "util/Errors.h"
#include "hdf5/H5Checksum.h"
#include "hdf5/H5FractalHeap.h"
#include "hdf5/JenkinsLookup3Checksum.h"
#include "support/file_image.h"

namespace {

struct Table {
  uint64_t width;
  uint64_t startingBlockSize;
  uint64_t maximumDirectBlockSize;
  uint64_t maximumHeapBits;
};

// A heap header at offset 0: the doubling table, the root block and its rows.
void writeHeader(FileImage& image, const Table& table, uint64_t root, uint64_t rootRows) {
  image.putBytes(0, "FRHP")
      .put32(10, 4096)  // maximum size of managed objects
      .put16(110, table.width)
      .put64(112, table.startingBlockSize)
      .put64(120, table.maximumDirectBlockSize)
      .put16(128, table.maximumHeapBits)
      .put64(132, root)
      .put16(140, rootRows)
      .seal(0, 142);
}

// The checksum of an indirect block of a 32-bit heap (4-byte block offsets)
// with `entries` child entries.
void sealIndirectBlock(FileImage& image, uint64_t address, uint64_t entries) { image.seal(address, 17 + 8 * entries); }

const Table LINK_HEAP{4, 512, 65536, 32};  // the table the library gives group heaps

TEST(H5FractalHeap, DerivesTheDoublingTable) {
  FileImage image(256);
  writeHeader(image, LINK_HEAP, 200, 0);
  const H5FractalHeap heap(image.view());
  EXPECT_EQ(heap.getMaximumNumberOfDirectBlocks(), 36u);  // 4 x (16 + 2 - 9)
  EXPECT_EQ(heap.getBlockOffsetSize(), 4u);
  EXPECT_EQ(heap.getHeapIdLengthSize(), 2u);
  struct Row {
    uint64_t offset, row, rowOffset, blockSize;
  };
  for (const Row& r : {Row{0, 0, 0, 512}, Row{2047, 0, 0, 512}, Row{2048, 1, 2048, 512}, Row{3000, 1, 2048, 512},
                       Row{4096, 2, 4096, 1024}, Row{8191, 2, 4096, 1024}, Row{8192, 3, 8192, 2048}}) {
    EXPECT_EQ(heap.getRow(r.offset), r.row) << r.offset;
    EXPECT_EQ(heap.getRowOffset(r.row), r.rowOffset) << r.row;
    EXPECT_EQ(heap.getBlockSize(r.row), r.blockSize) << r.row;
  }
}

TEST(H5FractalHeap, BlockOffsetsAreTheHeapSizeInWholeBytes) {
  for (auto [bits, bytes] : {std::pair<uint64_t, uint64_t>{32, 4}, {33, 5}, {16, 2}, {64, 8}}) {
    FileImage image(256);
    writeHeader(image, {4, 512, 65536, bits}, 200, 0);
    EXPECT_EQ(H5FractalHeap(image.view()).getBlockOffsetSize(), bytes) << bits;
  }
}

TEST(H5FractalHeap, RootDirectBlockHoldsObjectsAtTheirOffset) {
  FileImage image(1024);
  writeHeader(image, LINK_HEAP, 300, 0);
  const H5FractalHeap heap(image.view());
  EXPECT_EQ(heap.getHeapObject(0).offset(), 300u);
  EXPECT_EQ(heap.getHeapObject(17).offset(), 317u);
  EXPECT_EQ(heap.getHeapObject(511).offset(), 811u);
  EXPECT_THROW(heap.getHeapObject(512), NotFound);  // past the one block of the starting size
}

// Root indirect block at 200 with 3 rows (direct entries at 200 + 17 + 8e);
// direct block e at 1000 + 100e.
TEST(H5FractalHeap, IndirectBlockSelectsTheDirectBlockOfTheRowAndColumn) {
  FileImage image(4096);
  writeHeader(image, LINK_HEAP, 200, 3);
  for (uint64_t e = 0; e < 12; ++e) image.put64(200 + 17 + 8 * e, 1000 + 100 * e);
  sealIndirectBlock(image, 200, 12);
  const H5FractalHeap heap(image.view());
  struct Case {
    uint64_t offset, entry, blockStart;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{2047, 3, 1536}, Case{2048, 4, 2048}, Case{3000, 5, 2560},
                        Case{4096, 8, 4096}, Case{8191, 11, 7168}}) {
    EXPECT_EQ(heap.getHeapObject(c.offset).offset(), 1000 + 100 * c.entry + (c.offset - c.blockStart)) << c.offset;
  }
  EXPECT_THROW(heap.getHeapObject(8192), NotFound);  // beyond the root's three rows
}

// W = 4, S = 512, M = 2048: K = 16, and offset 20000 lies in row 4, an
// indirect block's row.
TEST(H5FractalHeap, DescendsThroughChildIndirectBlocks) {
  FileImage image(8192);
  writeHeader(image, {4, 512, 2048, 32}, 1000, 5);
  image.put64(1000 + 145, 3000);  // root: indirect entry 16 (the first one) -> child at 3000
  image.put64(3000 + 73, 5000);   // child: direct entry 7 (row 1, column 3) -> direct block at 5000
  sealIndirectBlock(image, 1000, 5 * 4);
  sealIndirectBlock(image, 3000, 2 * 4);  // a block of 4096 bytes: log2(4096) - log2(4 x 512) + 1 rows
  const H5FractalHeap heap(image.view());
  EXPECT_EQ(heap.getMaximumNumberOfDirectBlocks(), 16u);
  EXPECT_EQ(heap.getHeapObject(20000).offset(), 5032u);
}

TEST(H5FractalHeap, UnallocatedBlockIsAnInvalidAddress) {
  FileImage image(4096);
  writeHeader(image, LINK_HEAP, 200, 3);
  image.put64(200 + 17 + 8 * 5, H5Object::UNDEFINED_ADDRESS);
  sealIndirectBlock(image, 200, 12);
  try {
    H5FractalHeap(image.view()).getHeapObject(3000);
    FAIL() << "an unallocated block was read";
  } catch (const NotFound& error) {
    EXPECT_STREQ(error.what(), "object pointing to invalid address");
  }
  FileImage empty(256);
  writeHeader(empty, LINK_HEAP, H5Object::UNDEFINED_ADDRESS, 0);
  EXPECT_THROW(H5FractalHeap(empty.view()).getHeapObject(0), NotFound);
}

TEST(H5FractalHeap, RefusesMalformedDoublingTables) {
  const Table malformed[] = {
      {0, 512, 65536, 32},   // no columns
      {3, 512, 65536, 32},   // width not a power of two
      {4, 0, 65536, 32},     // no starting block size
      {4, 500, 65536, 32},   // not a power of two
      {4, 512, 0, 32},       // no maximum direct block size
      {4, 512, 256, 32},     // direct blocks smaller than the first
      {4, 512, 65536, 0},    // no address space
      {4, 512, 65536, 65},   // offsets wider than 64 bits
      {4, 512, 65536, 10},   // an address space smaller than the first row
      {2, uint64_t{1} << 63, uint64_t{1} << 63, 64},  // a first row of 2^64 bytes
  };
  for (const Table& t : malformed) {
    FileImage image(256);
    writeHeader(image, t, 200, 0);
    EXPECT_THROW(H5FractalHeap(image.view()), std::runtime_error)
        << t.width << " " << t.startingBlockSize << " " << t.maximumDirectBlockSize << " " << t.maximumHeapBits;
  }
}

TEST(H5FractalHeap, RefusesHeapsWithFilters) {
  FileImage image(1024);
  writeHeader(image, LINK_HEAP, 300, 0);
  image.put16(7, 12).seal(0, 142 + 12 + 12);  // the filtered root block's size and mask, the filter information
  const H5FractalHeap heap(image.view());
  EXPECT_TRUE(heap.filtersArePresent());
  EXPECT_THROW(heap.getHeapObject(0), std::runtime_error);
}

// The header, every indirect block and, when the header's flags say so, every
// direct block (whose checksum covers the whole block, its own field taken as
// zero) are checked before use: one flipped byte in any of them is found.
TEST(H5FractalHeap, EveryBlockIsCheckedAgainstItsChecksum) {
  FileImage image(4096);
  writeHeader(image, LINK_HEAP, 200, 3);
  image.put8(9, 0x02).seal(0, 142);  // direct blocks carry checksums
  for (uint64_t e = 0; e < 12; ++e) image.put64(200 + 17 + 8 * e, 1000);
  sealIndirectBlock(image, 200, 12);
  image.putBytes(1000, "FHDB").put32(1017, 0);
  image.put32(1017, H5_checksum_lookup3(image.view(1000).pointer(0, 512), 512, 0));
  EXPECT_EQ(H5FractalHeap(image.view()).getHeapObject(100).offset(), 1100u);
  struct Case {
    size_t flipped;
    const char* structure;
  };
  for (const Case& c : {Case{112, "checksum mismatch in fractal heap header at address 0"},
                        Case{200 + 17, "checksum mismatch in fractal heap indirect block at address 200"},
                        Case{1000 + 500, "checksum mismatch in fractal heap direct block at address 1000"}}) {
    FileImage broken = image;
    broken.flip(c.flipped);
    try {
      H5FractalHeap(broken.view()).getHeapObject(100);
      FAIL() << "byte " << c.flipped << " changed unnoticed";
    } catch (const H5ChecksumMismatch& error) {
      EXPECT_STREQ(error.what(), c.structure);
    }
  }
}

// A 40-bit heap: heap IDs hold a 5-byte offset, then the 2-byte length.
TEST(H5FractalHeap, DecodesManagedHeapIdsWithTheHeapsOffsetWidth) {
  FileImage image(1024);
  writeHeader(image, {4, 512, 65536, 40}, 300, 0);
  image.put8(900, 0x00).put(901, 32, 5).put16(906, 42);  // managed object: offset 32, length 42
  image.put8(910, 0x20);                                   // tiny object
  image.put8(920, 0x10);                                   // huge object
  const H5FractalHeap heap(image.view());
  const H5FractalHeap::ManagedObject object = heap.getManagedObject(image.view(900), 8);
  EXPECT_EQ(object.start.offset(), 332u);
  EXPECT_EQ(object.length, 42u);
  for (uint64_t id : {910, 920}) {
    try {
      heap.getManagedObject(image.view(id), 8);
      FAIL() << "heap ID at " << id << " was taken as a managed object";
    } catch (const NotFound& error) {
      EXPECT_STREQ(error.what(), "heap object not found");
    }
  }
  EXPECT_THROW(heap.getManagedObject(image.view(900), 7), NotFound);  // too short for its fields
}

}  // namespace
