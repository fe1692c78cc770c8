#include "hdf5/H5DataLayoutMsg.h"

#include <stdexcept>
#include <string>

#include "hdf5/H5BLinkNode.h"
#include "hdf5/H5BTreeVersion2.h"
#include "hdf5/H5DataspaceMsg.h"
#include "hdf5/H5ExtensibleArray.h"
#include "hdf5/H5FixedArray.h"
#include "util/CheckedMath.h"

namespace {

enum ChunkIndex { SINGLE_CHUNK = 1, IMPLICIT = 2, FIXED_ARRAY = 3, EXTENSIBLE_ARRAY = 4, BTREE_V2 = 5 };

constexpr uint8_t EDGE_CHUNKS_UNFILTERED = 0x01;  // layout flag: partial edge chunks skip the filters
constexpr uint8_t SINGLE_CHUNK_FILTERED = 0x02;   // layout flag: the single chunk's stored size follows

// Order of two chunk offsets in a version-1 B-tree: the first coordinate is
// the most significant. The key's coordinates start at byte 8 of `entry`.
int compareKey(const std::vector<uint64_t>& offset, const H5Object& entry) {
  for (size_t k = 0; k < offset.size(); ++k) {
    const uint64_t key = entry.u64(8 + 8 * k);
    if (offset[k] != key) return offset[k] < key ? -1 : 1;
  }
  return 0;
}

// The linear index of the chunk at `scaled`: row-major over the chunk counts of
// the maximum sizes, except that dimension `first` (if below the rank) is
// moved to the front, where its count does not matter. std::out_of_range for
// a chunk outside the maximum shape.
uint64_t linearIndex(const std::vector<uint64_t>& scaled, const std::vector<uint64_t>& maxDims,
                     const std::vector<uint64_t>& chunkShape, size_t first) {
  uint64_t index = first < scaled.size() ? scaled[first] : 0;
  for (size_t k = 0; k < scaled.size(); ++k) {
    if (k == first) continue;
    const uint64_t chunks = maxDims[k] / chunkShape[k] + (maxDims[k] % chunkShape[k] != 0 ? 1 : 0);
    if (scaled[k] >= chunks) throw std::out_of_range("chunk offset outside the dataset");
    index = checkedAdd(checkedMul(index, chunks), scaled[k]);
  }
  return index;
}

}  // namespace

H5DataLayoutMsg::H5DataLayoutMsg(const H5Object& obj) : H5Object(obj) { _init(); }

void H5DataLayoutMsg::_init() {
  switch (layoutClass()) {
    case 0:
    case 1:
      return;
    case 2:
      break;
    case VIRTUAL:
      if (version() != 4) {
        throw std::runtime_error("Data Layout Message version " + std::to_string(version()) +
                                 " not supported for virtual storage.");
      }
      globalHeapIndex();
      return;
    default:
      throw std::runtime_error("Data Layout Message layout class " + std::to_string(layoutClass()) + " not supported.");
  }
  chunked_ = true;
  const int dims = chunkDims();
  if (dims == 0) throw std::runtime_error("Data Layout Message dimensionality 0 not supported.");
  for (int i = 0; i + 1 < dims; ++i) {
    const uint64_t size = chunkDim(i);
    if (size == 0) throw std::runtime_error("Data Layout Message chunk size 0 not supported.");
    chunkShape_.push_back(size);
  }
}

const char* H5DataLayoutMsg::dataAddress() const {
  switch (layoutClass()) {
    case 0:
      return pointer(4, dataSize());
    case 1:
      return at(u64(2)).pointer(0, dataSize());
    default:
      throw std::runtime_error("wrong layout class");
  }
}

uint64_t H5DataLayoutMsg::dataSize() const {
  switch (layoutClass()) {
    case 0:
      return u16(2);
    case 1:
      return u64(10);
    default:
      throw std::runtime_error("wrong layout class");
  }
}

uint16_t H5DataLayoutMsg::globalHeapIndex() const {
  // Stored in 4 bytes; a global heap numbers its objects in 2.
  const uint32_t index = u32(10);
  if (index == 0 || index > 0xFFFF) throw std::runtime_error("virtual layout with global heap index " + std::to_string(index));
  return static_cast<uint16_t>(index);
}

size_t H5DataLayoutMsg::dimensionSize() const { return version() < 4 ? 4 : u8(4); }

int H5DataLayoutMsg::chunkDims() const {
  switch (version()) {
    case 3:
      return u8(2);
    case 4:
      return u8(3);
    default:
      throw std::runtime_error("Data Layout Message version " + std::to_string(version()) +
                               " not supported for chunked storage.");
  }
}

uint64_t H5DataLayoutMsg::chunkDim(int i) const {
  const size_t index = static_cast<size_t>(i);
  switch (version()) {
    case 3:
      return u32(11 + 4 * index);
    case 4: {
      const size_t width = dimensionSize();
      if (width != 1 && width != 2 && width != 4) {
        throw std::runtime_error("Data Layout Message: dimension size of " + std::to_string(width) + " not supported.");
      }
      return readIntegerAt(5 + width * index, width);
    }
    default:
      throw std::runtime_error("Data Layout Message version " + std::to_string(version()) + " not supported.");
  }
}

int H5DataLayoutMsg::chunkIndexingType() const { return u8(5 + dimensionSize() * static_cast<size_t>(chunkDims())); }

bool H5DataLayoutMsg::edgeChunksUnfiltered() const {
  return chunked_ && version() == 4 && (u8(2) & EDGE_CHUNKS_UNFILTERED) != 0;
}

H5DataLayoutMsg::ConstDataPointer H5DataLayoutMsg::getRawData(size_t elementSize,
                                                              const std::vector<size_t>& chunkOffset,
                                                              const std::vector<uint64_t>& maxDims) const {
  if (isVirtual()) throw std::runtime_error("a virtual dataset stores no data of its own");
  if (!chunked_) return {dataAddress(), dataSize()};
  if (version() == 3) return chunkedDataV3(chunkOffset);
  return chunkedDataV4(elementSize, chunkOffset, maxDims);
}

std::vector<uint64_t> H5DataLayoutMsg::chunkStart(const std::vector<size_t>& chunkOffset) const {
  if (chunkOffset.size() > chunkShape_.size())
    throw std::out_of_range("chunk offset has more coordinates than the dataset");
  std::vector<uint64_t> start(chunkOffset.begin(), chunkOffset.end());
  start.resize(chunkShape_.size(), 0);
  for (size_t k = 0; k < start.size(); ++k) {
    if (start[k] % chunkShape_[k] != 0) throw std::out_of_range("no chunk starts at the chunk offset");
  }
  return start;
}

H5DataLayoutMsg::ConstDataPointer H5DataLayoutMsg::chunkedDataV3(const std::vector<size_t>& chunkOffset) const {
  std::vector<uint64_t> key = chunkStart(chunkOffset);
  key.push_back(0);  // the element-size dimension
  const H5Object entry = extractDataChunk(key);
  return storedBytes(entry.u64(8 + 8 * key.size()), entry.u32(0), entry.u32(4));
}

// A descent of the version-1 B-tree of chunks. An entry holds the chunk's
// stored size (4), its filter mask (4; 0 without filters), the offset of its
// first element (8 per coordinate, the element-size dimension included) and
// the address of the child node, in a leaf the chunk's. An internal node's
// child i holds the chunks from key i up to key i + 1.
H5Object H5DataLayoutMsg::extractDataChunk(const std::vector<uint64_t>& offset) const {
  const size_t entrySize = 16 + 8 * offset.size();
  H5BLinkNode node(at(u64(3)));
  for (int depth = 0;; ++depth) {
    if (depth > H5BLinkNode::MAX_DEPTH) throw std::runtime_error("chunk B-tree deeper than any real tree");
    const size_t entries = node.entriesUsed();
    if (node.level() == 0) {
      for (size_t i = 0; i < entries; ++i) {
        const H5Object entry = node.relative(24 + i * entrySize);
        if (compareKey(offset, entry) == 0) return entry;
      }
      throw std::out_of_range("Not found");
    }
    size_t i = entries;
    while (i > 0 && compareKey(offset, node.relative(24 + (i - 1) * entrySize)) < 0) --i;
    if (i == 0) throw std::out_of_range("Not found");
    node = H5BLinkNode(node.at(node.relative(24 + (i - 1) * entrySize).u64(entrySize - 8)));
  }
}

H5DataLayoutMsg::ConstDataPointer H5DataLayoutMsg::chunkedDataV4(size_t elementSize,
                                                                 const std::vector<size_t>& chunkOffset,
                                                                 const std::vector<uint64_t>& maxDims) const {
  const std::vector<uint64_t> start = chunkStart(chunkOffset);
  const size_t rank = chunkShape_.size();
  if (maxDims.size() != rank) throw std::runtime_error("dataspace rank does not match the chunk shape");
  std::vector<uint64_t> scaled(rank);  // the chunk's index along each dimension
  for (size_t k = 0; k < rank; ++k) scaled[k] = start[k] / chunkShape_[k];
  uint64_t chunkBytes = elementSize;
  for (uint64_t size : chunkShape_) chunkBytes = checkedMul(chunkBytes, size);

  const int type = chunkIndexingType();
  const size_t q = 5 + dimensionSize() * static_cast<size_t>(chunkDims());
  auto fromElement = [&](const H5ChunkElement& element) {
    return element.filtered ? storedBytes(element.address, element.storedSize, element.filterMask)
                            : storedBytes(element.address, chunkBytes);
  };
  switch (type) {
    case SINGLE_CHUNK:
      if (linearIndex(scaled, maxDims, chunkShape_, rank) != 0)
        throw std::out_of_range("chunk offset outside the dataset");
      if (u8(2) & SINGLE_CHUNK_FILTERED) return storedBytes(u64(q + 13), u64(q + 1), u32(q + 9));
      return storedBytes(u64(q + 1), chunkBytes);
    case IMPLICIT: {
      const H5Object first = at(u64(q + 1));  // every chunk, one after the other
      return storedBytes(
          checkedAdd(first.offset(), checkedMul(linearIndex(scaled, maxDims, chunkShape_, rank), chunkBytes)),
          chunkBytes);
    }
    case FIXED_ARRAY:
      return fromElement(H5FixedArrayHeader(at(u64(q + 2))).element(linearIndex(scaled, maxDims, chunkShape_, rank)));
    case EXTENSIBLE_ARRAY: {
      // The array grows along the unlimited dimension, which is numbered first.
      size_t unlimited = 0;
      for (size_t k = rank; k-- > 0;) {
        if (maxDims[k] == H5DataspaceMsg::UNLIMITED) unlimited = k;
      }
      return fromElement(
          H5ExtensibleArrayHeader(at(u64(q + 6))).element(linearIndex(scaled, maxDims, chunkShape_, unlimited)));
    }
    case BTREE_V2: {
      // Records hold the chunk's address, for filtered chunks its stored size
      // and filter mask (4), and its scaled offsets.
      const H5BTreeVersion2 tree(at(u64(q + 7)));
      const H5Object record = at(tree.getChunkRecordByOffset(scaled));
      const uint64_t unfilteredRecord = 8 + 8 * rank;
      if (tree.getRecordSize() == unfilteredRecord) return storedBytes(record.u64(0), chunkBytes);
      const uint64_t sizeWidth = tree.getRecordSize() - unfilteredRecord - 4;
      if (tree.getRecordSize() < unfilteredRecord + 5 || sizeWidth > 8) {
        throw std::runtime_error("chunk record size " + std::to_string(tree.getRecordSize()) + " not supported.");
      }
      return storedBytes(record.u64(0), record.readIntegerAt(8, sizeWidth), record.u32(8 + sizeWidth));
    }
    default:
      throw std::runtime_error("chunk indexing type " + std::to_string(type) + " not supported.");
  }
}

H5DataLayoutMsg::ConstDataPointer H5DataLayoutMsg::storedBytes(uint64_t address, uint64_t size,
                                                               uint32_t filterMask) const {
  return {at(address).pointer(0, size), size, filterMask};
}
