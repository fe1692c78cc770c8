#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "util/Errors.h"
#include "hdf5/H5BTreeVersion2.h"
#include "hdf5/H5Checksum.h"
#include "support/file_image.h"

namespace {

struct Header {
  uint8_t type;
  uint32_t nodeSize;
  uint16_t recordSize;
  uint16_t depth;
  uint64_t root;
  uint16_t rootRecords;
};

void writeHeader(FileImage& image, const Header& h) {
  image.putBytes(0, "BTHD")
      .put8(5, h.type)
      .put32(6, h.nodeSize)
      .put16(10, h.recordSize)
      .put16(12, h.depth)
      .put64(16, h.root)
      .put16(24, h.rootRecords)
      .seal(0, 34);
}

// Name-index records (type 5, 11 bytes): the hash and a heap ID, here unused.
void writeHashes(FileImage& image, uint64_t node, const std::vector<uint32_t>& hashes) {
  image.putBytes(node, hashes.empty() ? "BTLF" : "BTxx");
  for (size_t i = 0; i < hashes.size(); ++i) image.put32(node + 6 + 11 * i, hashes[i]);
  image.seal(node, 6 + 11 * hashes.size());  // a leaf's checksum; writeChildren moves it behind the children
}

struct Child {
  uint64_t address;
  uint64_t records;
  uint64_t subtreeRecords = 0;
};

// Child pointers behind the 11-byte records of a node: the address (8
// bytes), the record count (`countWidth` bytes) and, below depth 2, the
// records of the whole subtree (`totalWidth` bytes). With 512-byte nodes a
// depth-1 node's pointers are 9 bytes: the address and a 1-byte count.
void writeChildren(FileImage& image, uint64_t node, size_t records, const std::vector<Child>& children,
                   size_t countWidth = 1, size_t totalWidth = 0) {
  const size_t pointer = 8 + countWidth + totalWidth;
  for (size_t i = 0; i < children.size(); ++i) {
    const uint64_t at = node + 6 + 11 * records + pointer * i;
    image.put64(at, children[i].address).put(at + 8, children[i].records, countWidth);
    if (totalWidth != 0) image.put(at + 8 + countWidth, children[i].subtreeRecords, totalWidth);
  }
  image.seal(node, 6 + 11 * records + pointer * children.size());
}

// The file offset of the first record the tree offers for `hash`; NONE when
// it offers none (no record lies at offset 0, where the header is).
constexpr uint64_t NONE = 0;
uint64_t firstRecord(const H5BTreeVersion2& tree, uint32_t hash) {
  uint64_t found = NONE;
  tree.findRecordByLinkHash(hash, [&found](uint64_t record) {
    found = record;
    return true;
  });
  return found;
}

TEST(H5BTreeVersion2, CountsTheBytesAValueNeeds) {
  for (auto [value, bytes] : {std::pair<uint64_t, uint64_t>{1, 1}, {255, 1}, {256, 2}, {65535, 2}, {65536, 3},
                              {(uint64_t{1} << 56) - 1, 7}, {0xFFFFFFFFFFFFFFFFull, 8}}) {
    EXPECT_EQ(H5BTreeVersion2::getNumberOfBytesNeededToStoreValue(value), bytes) << value;
  }
}

// 4096-byte nodes of 11-byte records: 371 records in a leaf (count width 2);
// a depth-1 node holds 194 records, a subtree below the root up to
// 194 + 195 x 371 records (3 bytes). So the root's child pointers are 13
// bytes and those of the nodes below it 10: a search reaches the last leaf
// only when it places every pointer and checksum by those widths.
TEST(H5BTreeVersion2, PlacesChildPointersByTheWidthsTheNodeSizeGives) {
  constexpr uint64_t NODE = 4096, ROOT = NODE, LEFT = 2 * NODE, RIGHT = 3 * NODE, LEAVES = 4 * NODE;
  FileImage image(8 * NODE);
  writeHeader(image, {5, NODE, 11, 2, ROOT, 1});
  writeHashes(image, ROOT, {500});
  writeChildren(image, ROOT, 1, {{LEFT, 1, 3}, {RIGHT, 1, 3}}, 2, 3);
  writeHashes(image, LEFT, {200});
  writeChildren(image, LEFT, 1, {{LEAVES, 1}, {LEAVES + NODE, 1}}, 2);
  writeHashes(image, RIGHT, {700});
  writeChildren(image, RIGHT, 1, {{LEAVES + 2 * NODE, 1}, {LEAVES + 3 * NODE, 1}}, 2);
  const uint32_t leafHashes[] = {100, 300, 600, 800};
  for (uint64_t k = 0; k < 4; ++k) writeHashes(image, LEAVES + k * NODE, {leafHashes[k]});
  const H5BTreeVersion2 tree(image.view());
  for (uint64_t k = 0; k < 4; ++k) EXPECT_EQ(firstRecord(tree, leafHashes[k]), LEAVES + k * NODE + 6) << k;
  EXPECT_EQ(firstRecord(tree, 700), RIGHT + 6);
  EXPECT_EQ(firstRecord(tree, 900), NONE);
}

TEST(H5BTreeVersion2, FindsAHashInALeaf) {
  FileImage image(1024);
  writeHeader(image, {5, 512, 11, 0, 100, 3});
  writeHashes(image, 100, {10, 20, 30});
  const H5BTreeVersion2 tree(image.view());
  EXPECT_EQ(firstRecord(tree, 20), 100u + 6 + 11);
  EXPECT_EQ(firstRecord(tree, 10), 106u);
  for (uint32_t missing : {5u, 25u, 31u}) EXPECT_EQ(firstRecord(tree, missing), NONE) << missing;
}

// Root at 100 (depth 1) with the one record 50; leaf 0 at 300 with 10, 40;
// leaf 1 at 500 with 60, 70.
FileImage twoLevelTree() {
  FileImage image(1024);
  writeHeader(image, {5, 512, 11, 1, 100, 1});
  writeHashes(image, 100, {50});
  writeChildren(image, 100, 1, {{300, 2}, {500, 2}});
  writeHashes(image, 300, {10, 40});
  writeHashes(image, 500, {60, 70});
  return image;
}

TEST(H5BTreeVersion2, DescendsFromInternalNodesAndStopsAtTheirOwnRecords) {
  const FileImage image = twoLevelTree();
  const H5BTreeVersion2 tree(image.view());
  EXPECT_EQ(firstRecord(tree, 50), 106u);
  EXPECT_EQ(firstRecord(tree, 40), 300u + 6 + 11);
  EXPECT_EQ(firstRecord(tree, 70), 500u + 6 + 11);
  for (uint32_t missing : {5u, 45u, 55u, 80u}) EXPECT_EQ(firstRecord(tree, missing), NONE) << missing;
}

// Names that share a hash are ordered among themselves by name, so their
// records can sit in a leaf, in its parent and in the next leaf.
TEST(H5BTreeVersion2, OffersEveryRecordOfAHashAcrossNodes) {
  FileImage image = twoLevelTree();
  writeHashes(image, 300, {10, 50});
  writeHashes(image, 500, {50, 70});
  const H5BTreeVersion2 tree(image.view());
  std::vector<uint64_t> offered;
  auto none = [&offered](uint64_t record) {
    offered.push_back(record);
    return false;
  };
  EXPECT_FALSE(tree.findRecordByLinkHash(50, none));
  EXPECT_EQ(offered, (std::vector<uint64_t>{106, 317, 506}));
  uint64_t accepted = 0;
  auto last = [&accepted](uint64_t record) {
    accepted = record;
    return record == 506;
  };
  EXPECT_TRUE(tree.findRecordByLinkHash(50, last));
  EXPECT_EQ(accepted, 506u);
}

TEST(H5BTreeVersion2, EmptyTreesHoldNothing) {
  FileImage image(1024);
  writeHeader(image, {10, 512, 32, 0, 100, 0});
  writeHashes(image, 100, {});
  const H5BTreeVersion2 tree(image.view());
  EXPECT_EQ(firstRecord(tree, 0), NONE);
  EXPECT_THROW(tree.getChunkRecordByOffset({0, 0, 0}), NotFound);

  FileImage never(64);  // no record ever inserted: no root node
  writeHeader(never, {5, 512, 11, 0, H5Object::UNDEFINED_ADDRESS, 0});
  try {
    firstRecord(H5BTreeVersion2(never.view()), 0);
    FAIL() << "a tree without root was searched";
  } catch (const NotFound& error) {
    EXPECT_STREQ(error.what(), "object pointing to invalid address");
  }
}

// Chunk records (type 10): the chunk address, then the scaled offsets.
void writeChunks(FileImage& image, uint64_t node, uint16_t recordSize, const std::vector<std::vector<uint64_t>>& chunks) {
  image.putBytes(node, "BTLF");
  for (size_t i = 0; i < chunks.size(); ++i) {
    const uint64_t record = node + 6 + recordSize * i;
    image.put64(record, 5000 + i);
    const uint64_t first = record + recordSize - 8 * chunks[i].size();
    for (size_t j = 0; j < chunks[i].size(); ++j) image.put64(first + 8 * j, chunks[i][j]);
  }
  image.seal(node, 6 + recordSize * chunks.size());
}

// The chunk address in the record the tree finds for `offset`.
uint64_t chunkAddress(const H5BTreeVersion2& tree, const std::vector<uint64_t>& offset) {
  return tree.at(tree.getChunkRecordByOffset(offset)).u64(0);
}

TEST(H5BTreeVersion2, FindsChunksByTheirScaledOffsets) {
  FileImage image(1024);
  writeHeader(image, {10, 512, 32, 0, 100, 3});
  writeChunks(image, 100, 32, {{5, 0, 0}, {6, 0, 0}, {7, 0, 0}});
  const H5BTreeVersion2 tree(image.view());
  EXPECT_EQ(chunkAddress(tree, {7, 0, 0}), 5002u);
  EXPECT_EQ(chunkAddress(tree, {5, 0, 0}), 5000u);
  for (const std::vector<uint64_t>& missing : {std::vector<uint64_t>{8, 0, 0}, {4, 0, 0}, {6, 1, 0}}) {
    try {
      chunkAddress(tree, missing);
      FAIL() << "found a chunk that is not there";
    } catch (const NotFound& error) {
      EXPECT_STREQ(error.what(), "chunk not found");
    }
  }
}

// The library sorts chunk records with the first dimension the most
// significant: a 3 x 3 grid of chunks is stored (0,0), (0,1), (0,2), (1,0) ...
TEST(H5BTreeVersion2, ComparesChunkOffsetsFirstDimensionFirst) {
  std::vector<std::vector<uint64_t>> grid;
  for (uint64_t a = 0; a < 3; ++a) {
    for (uint64_t b = 0; b < 3; ++b) grid.push_back({a, b});
  }
  FileImage image(1024);
  writeHeader(image, {10, 512, 24, 0, 100, 9});
  writeChunks(image, 100, 24, grid);
  const H5BTreeVersion2 tree(image.view());
  for (size_t i = 0; i < grid.size(); ++i) {
    EXPECT_EQ(chunkAddress(tree, grid[i]), 5000 + i) << grid[i][0] << "," << grid[i][1];
  }
}

// Filtered chunk records (type 11) put the stored size and the filter mask
// between the address and the offsets; the offsets are found from the end.
TEST(H5BTreeVersion2, FindsFilteredChunksThroughAnInternalNode) {
  const uint16_t recordSize = 8 + 2 + 4 + 16;
  FileImage image(2048);
  writeHeader(image, {11, 512, recordSize, 1, 100, 1});
  writeChunks(image, 100, recordSize, {{4, 0}});
  image.put64(106, 9000);
  const uint64_t pointers = 100 + 6 + recordSize;  // 8-byte address, 1-byte count
  image.put64(pointers, 600).put8(pointers + 8, 2).put64(pointers + 9, 900).put8(pointers + 17, 1).seal(100, 6 + recordSize + 18);
  writeChunks(image, 600, recordSize, {{1, 0}, {3, 0}});
  writeChunks(image, 900, recordSize, {{6, 0}});
  const H5BTreeVersion2 tree(image.view());
  EXPECT_EQ(chunkAddress(tree, {4, 0}), 9000u);
  EXPECT_EQ(chunkAddress(tree, {3, 0}), 5001u);
  EXPECT_EQ(chunkAddress(tree, {6, 0}), 5000u);
  EXPECT_THROW(chunkAddress(tree, {5, 0}), NotFound);
}

TEST(H5BTreeVersion2, ChunkSearchNeedsAChunkTree) {
  FileImage image(1024);
  writeHeader(image, {5, 512, 11, 0, 100, 0});
  try {
    H5BTreeVersion2(image.view()).getChunkRecordByOffset({0});
    FAIL() << "a name index was searched for chunks";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "btree type 5 not supported to extract data chunks.");
  }
  FileImage small(1024);
  writeHeader(small, {10, 512, 24, 0, 100, 0});
  EXPECT_THROW(H5BTreeVersion2(small.view()).getChunkRecordByOffset({0, 0, 0}), std::runtime_error);
}

TEST(H5BTreeVersion2, RefusesMalformedHeaders) {
  const Header malformed[] = {
      {5, 512, 0, 0, 100, 0},     // records of no size
      {5, 20, 11, 0, 100, 0},     // a node too small for one record
      {5, 30, 11, 1, 100, 0},     // an internal node too small for one record and two children
      {5, 512, 11, 40, 100, 0},   // a depth whose record counts overflow 64 bits
      {5, 512, 11, 0, 100, 46},   // a root with more records than a leaf holds
  };
  for (const Header& h : malformed) {
    FileImage image(1024);
    writeHeader(image, h);
    EXPECT_THROW(firstRecord(H5BTreeVersion2(image.view()), 0), std::runtime_error)
        << h.nodeSize << " " << h.recordSize << " " << h.depth << " " << h.rootRecords;
  }
}

TEST(H5BTreeVersion2, ChildCountsMustFitTheChild) {
  FileImage image = twoLevelTree();
  writeChildren(image, 100, 1, {{300, 46}, {500, 2}});
  const H5BTreeVersion2 tree(image.view());
  EXPECT_THROW(firstRecord(tree, 10), std::runtime_error);
}

// A child pointer that leads back to the root is read as a leaf one level
// down: the descent never goes deeper than the header's depth, and the root
// read as a leaf fails a leaf's checksum.
TEST(H5BTreeVersion2, DescentEndsAtTheHeadersDepth) {
  FileImage image = twoLevelTree();
  writeChildren(image, 100, 1, {{100, 1}, {100, 1}});
  const H5BTreeVersion2 tree(image.view());
  for (uint32_t hash : {40u, 60u}) {
    try {
      firstRecord(tree, hash);
      FAIL() << "the root was read as a leaf";
    } catch (const H5ChecksumMismatch& error) {
      EXPECT_STREQ(error.what(), "checksum mismatch in version-2 B-tree leaf node at address 100");
    }
  }
}

// One flipped byte in the header or in any node it reaches is found before
// the structure is used.
TEST(H5BTreeVersion2, EveryHeaderAndNodeIsCheckedAgainstItsChecksum) {
  struct Case {
    size_t flipped;
    const char* structure;
  };
  const Case cases[] = {
      {24, "checksum mismatch in version-2 B-tree header at address 0"},
      {106, "checksum mismatch in version-2 B-tree internal node at address 100"},
      {100 + 6 + 11 + 8, "checksum mismatch in version-2 B-tree internal node at address 100"},  // a child pointer
      {300 + 6 + 11, "checksum mismatch in version-2 B-tree leaf node at address 300"},
  };
  for (const Case& c : cases) {
    FileImage image = twoLevelTree();
    image.flip(c.flipped);
    try {
      const H5BTreeVersion2 tree(image.view());
      firstRecord(tree, 40);
      FAIL() << "byte " << c.flipped << " changed unnoticed";
    } catch (const H5ChecksumMismatch& error) {
      EXPECT_STREQ(error.what(), c.structure);
    }
  }
}

}  // namespace
