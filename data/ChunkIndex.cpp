/*
 * Turns a chunk's element offset into the position, size and filter mask of its stored bytes.
 * open() picks the index class from the layout message; each class then checks the offset, finds
 * the chunk's address in its own structure and passes it to storedBytes(). The array-like indexes
 * find it by a chunk number from linearIndex(), the B-trees by comparing offsets. chunkBytesAt()
 * has to come before linearIndex(), which relies on its rank check.
 */
#include "data/ChunkIndex.h"

#include <stdexcept>
#include <string>

#include "hdf5/H5BLinkNode.h"
#include "hdf5/H5BTreeVersion2.h"
#include "hdf5/H5DataspaceMsg.h"
#include "hdf5/H5ExtensibleArray.h"
#include "hdf5/H5FixedArray.h"
#include "util/CheckedMath.h"
#include "util/Errors.h"

namespace {

enum IndexType { SINGLE_CHUNK = 1, IMPLICIT = 2, FIXED_ARRAY = 3, EXTENSIBLE_ARRAY = 4, BTREE_V2 = 5 };

// Coordinate k of a chunk offset that may leave its last coordinates out.
uint64_t coordinate(const std::vector<size_t>& chunkOffset, size_t k) {
  return k < chunkOffset.size() ? chunkOffset[k] : 0;
}

// Keys compare coordinate by coordinate, the first the most significant; the
// key's coordinates start at byte 8 of `entry`, and its last one, of the
// element-size dimension, is 0 in the chunk offset.
int compareKey(const std::vector<size_t>& chunkOffset, size_t coordinates, const H5Object& entry) {
  // Offset {10, 0} against key {10, 20, 0} ties on the first coordinate and gives -1 on the
  // second. The values are unsigned, so they are compared rather than subtracted.
  for (size_t k = 0; k < coordinates; ++k) {
    const uint64_t wanted = coordinate(chunkOffset, k);
    const uint64_t key = entry.u64(8 + 8 * k);
    if (wanted != key) return wanted < key ? -1 : 1;
  }
  return 0;
}

}  // namespace

std::shared_ptr<const ChunkIndex> ChunkIndex::open(const H5DataLayoutMsg& layout, size_t elementSize,
                                                   const std::vector<uint64_t>& maxDims) {
  // Layout version 3 settles the index by itself; the indexing type is read only for other
  // versions.
  if (layout.version() == 3) return std::make_shared<BTreeVersion1Index>(layout, elementSize, maxDims);
  const int type = layout.chunkIndexingType();
  switch (type) {
    case SINGLE_CHUNK:
      return std::make_shared<SingleChunkIndex>(layout, elementSize, maxDims);
    case IMPLICIT:
      return std::make_shared<ImplicitIndex>(layout, elementSize, maxDims);
    case FIXED_ARRAY:
      return std::make_shared<FixedArrayIndex>(layout, elementSize, maxDims);
    case EXTENSIBLE_ARRAY:
      return std::make_shared<ExtensibleArrayIndex>(layout, elementSize, maxDims);
    case BTREE_V2:
      return std::make_shared<BTreeVersion2Index>(layout, elementSize, maxDims);
    default:
      throw Unsupported("chunk indexing type " + std::to_string(type) + " not supported.");
  }
}

void ChunkIndex::checkChunkStart(const std::vector<size_t>& chunkOffset) const {
  const std::vector<uint64_t>& shape = layout_.chunkShape();
  if (chunkOffset.size() > shape.size()) throw NotFound("chunk offset has more coordinates than the dataset");
  for (size_t k = 0; k < chunkOffset.size(); ++k) {
    if (chunkOffset[k] % shape[k] != 0) throw NotFound("no chunk starts at the chunk offset");
  }
}

uint64_t ChunkIndex::chunkBytesAt(const std::vector<size_t>& chunkOffset) const {
  checkChunkStart(chunkOffset);
  // linearIndex() reads maxDims_ at every dimension of the chunk shape, so a shorter list must be
  // stopped here.
  if (maxDims_.size() != layout_.chunkShape().size()) {
    throw Damaged("dataspace rank does not match the chunk shape");
  }
  uint64_t bytes = elementSize_;
  for (uint64_t size : layout_.chunkShape()) bytes = checkedMul(bytes, size);
  return bytes;
}

uint64_t ChunkIndex::scaled(const std::vector<size_t>& chunkOffset, size_t k) const {
  return coordinate(chunkOffset, k) / layout_.chunkShape()[k];
}

// For maximum sizes {10, 25} and chunks of {5, 10} the counts are 2 and 3. The chunk at {5, 10}
// has scaled offset {1, 1} and number 1 * 3 + 1 = 4 in plain order; with `first` = 1 it is 1 * 2 +
// 1 = 3. Passing the rank as `first` matches no dimension and so moves none.
uint64_t ChunkIndex::linearIndex(const std::vector<size_t>& chunkOffset, size_t first) const {
  const std::vector<uint64_t>& shape = layout_.chunkShape();
  uint64_t index = first < shape.size() ? scaled(chunkOffset, first) : 0;
  for (size_t k = 0; k < shape.size(); ++k) {
    if (k == first) continue;
    // Rounds up without adding to maxDims_[k] first, which could wrap for a huge maximum: 25 / 10
    // gives 2, plus 1 for the remainder.
    const uint64_t chunks = maxDims_[k] / shape[k] + (maxDims_[k] % shape[k] != 0 ? 1 : 0);
    const uint64_t s = scaled(chunkOffset, k);
    // Without this bound an outside chunk would take another's number: with counts 2 and 3, scaled
    // {0, 3} would give 3, the number of {1, 0}.
    if (s >= chunks) throw NotFound("chunk offset outside the dataset");
    index = checkedAdd(checkedMul(index, chunks), s);
  }
  return index;
}

H5DataLayoutMsg::ConstDataPointer ChunkIndex::storedBytes(uint64_t address, uint64_t size, uint32_t filterMask) const {
  return {layout_.dataPosition(address, size), size, filterMask};
}

H5DataLayoutMsg::ConstDataPointer ChunkIndex::storedBytes(const H5ChunkElement& element, uint64_t chunkBytes) const {
  return element.filtered ? storedBytes(element.address, element.storedSize, element.filterMask)
                          : storedBytes(element.address, chunkBytes);
}

H5DataLayoutMsg::ConstDataPointer BTreeVersion1Index::chunk(const std::vector<size_t>& chunkOffset) const {
  checkChunkStart(chunkOffset);
  const H5Object found = entry(chunkOffset);
  const size_t coordinates = layout_.chunkShape().size() + 1;
  // The child address follows the 8 bytes of size and mask and the key: at byte 32 for a
  // two-dimensional dataset, whose key has 3 coordinates.
  return storedBytes(found.u64(8 + 8 * coordinates), found.u32(0), found.u32(4));
}

H5Object BTreeVersion1Index::entry(const std::vector<size_t>& chunkOffset) const {
  const size_t coordinates = layout_.chunkShape().size() + 1;
  const size_t entrySize = 16 + 8 * coordinates;
  H5BLinkNode node(layout_.at(layout_.chunkBTreeAddress()));
  for (int depth = 0;; ++depth) {
    // Bounds the descent, so that child addresses forming a loop end in an error.
    if (depth > H5BLinkNode::MAX_DEPTH) throw Damaged("chunk B-tree deeper than any real tree");
    const size_t entries = node.entriesUsed();
    if (node.level() == 0) {
      for (size_t i = 0; i < entries; ++i) {
        const H5Object candidate = node.relative(24 + i * entrySize);
        if (compareKey(chunkOffset, coordinates, candidate) == 0) return candidate;
      }
      throw NotFound("Not found");
    }
    // Finds the last key not above the offset: with keys 0, 100 and 200, offset 150 steps back
    // past 200 and follows the child of 100. Reaching 0 means that the offset precedes every key
    // or the node is empty.
    size_t i = entries;
    while (i > 0 && compareKey(chunkOffset, coordinates, node.relative(24 + (i - 1) * entrySize)) < 0) --i;
    if (i == 0) throw NotFound("Not found");
    node = H5BLinkNode(node.at(node.relative(24 + (i - 1) * entrySize).u64(entrySize - 8)));
  }
}

H5DataLayoutMsg::ConstDataPointer SingleChunkIndex::chunk(const std::vector<size_t>& chunkOffset) const {
  const uint64_t chunkBytes = chunkBytesAt(chunkOffset);
  // Needed where the maximum sizes span several chunks; linearIndex() itself throws only beyond
  // them.
  if (linearIndex(chunkOffset, layout_.chunkShape().size()) != 0) {
    throw NotFound("chunk offset outside the dataset");
  }
  if (layout_.singleChunkFiltered()) {
    return storedBytes(layout_.singleChunkAddress(), layout_.singleChunkStoredSize(), layout_.singleChunkFilterMask());
  }
  return storedBytes(layout_.singleChunkAddress(), chunkBytes);
}

H5DataLayoutMsg::ConstDataPointer ImplicitIndex::chunk(const std::vector<size_t>& chunkOffset) const {
  const uint64_t chunkBytes = chunkBytesAt(chunkOffset);
  const uint64_t first = layout_.implicitChunksAddress();
  // Called for its check alone, before the address enters the arithmetic below.
  layout_.dataPosition(first, 0);  // the first chunk's address lies inside the file
  const uint64_t index = linearIndex(chunkOffset, layout_.chunkShape().size());
  return storedBytes(checkedAdd(first, checkedMul(index, chunkBytes)), chunkBytes);
}

H5DataLayoutMsg::ConstDataPointer FixedArrayIndex::chunk(const std::vector<size_t>& chunkOffset) const {
  const uint64_t chunkBytes = chunkBytesAt(chunkOffset);
  const H5FixedArrayHeader header(layout_.at(layout_.fixedArrayAddress()));
  return storedBytes(header.element(linearIndex(chunkOffset, layout_.chunkShape().size())), chunkBytes);
}

ExtensibleArrayIndex::ExtensibleArrayIndex(const H5DataLayoutMsg& layout, size_t elementSize,
                                           const std::vector<uint64_t>& maxDims)
    : ChunkIndex(layout, elementSize, maxDims) {
  // Counts down so that the first unlimited dimension is the last one assigned; with none,
  // unlimited_ stays 0.
  for (size_t k = maxDims.size(); k-- > 0;) {
    if (maxDims[k] == H5DataspaceMsg::UNLIMITED) unlimited_ = k;
  }
}

H5DataLayoutMsg::ConstDataPointer ExtensibleArrayIndex::chunk(const std::vector<size_t>& chunkOffset) const {
  const uint64_t chunkBytes = chunkBytesAt(chunkOffset);
  const H5ExtensibleArrayHeader header(layout_.at(layout_.extensibleArrayAddress()));
  // With the unlimited dimension in front, its count is no factor in the number, so growth along
  // it leaves the existing chunks' numbers unchanged.
  return storedBytes(header.element(linearIndex(chunkOffset, unlimited_)), chunkBytes);
}

H5DataLayoutMsg::ConstDataPointer BTreeVersion2Index::chunk(const std::vector<size_t>& chunkOffset) const {
  const uint64_t chunkBytes = chunkBytesAt(chunkOffset);
  const size_t rank = layout_.chunkShape().size();
  const H5BTreeVersion2 tree(layout_.at(layout_.bTreeVersion2Address()));
  std::vector<uint64_t> scaledOffset(rank);
  for (size_t k = 0; k < rank; ++k) scaledOffset[k] = scaled(chunkOffset, k);
  const H5Object record = layout_.at(tree.getChunkRecordByOffset(std::move(scaledOffset)));
  // For rank 2 an unfiltered record has 24 bytes. One of 30 bytes is filtered: the stored size
  // takes 30 - 24 - 4 = 2 bytes at byte 8, and the mask follows at byte 10.
  const uint64_t unfilteredRecord = 8 + 8 * rank;
  if (tree.getRecordSize() == unfilteredRecord) return storedBytes(record.u64(0), chunkBytes);
  // This wraps to a huge value for a record too short to hold size and mask, so it is used only
  // after the check below, which for rank 2 admits 29 to 36 bytes.
  const uint64_t sizeWidth = tree.getRecordSize() - unfilteredRecord - 4;
  if (tree.getRecordSize() < unfilteredRecord + 5 || sizeWidth > 8) {
    throw Unsupported("chunk record size " + std::to_string(tree.getRecordSize()) + " not supported.");
  }
  return storedBytes(record.u64(0), record.readIntegerAt(8, sizeWidth), record.u32(8 + sizeWidth));
}
