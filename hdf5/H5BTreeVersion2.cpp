#include "hdf5/H5BTreeVersion2.h"

#include <stdexcept>

#include "hdf5/H5Checksum.h"
#include "hdf5/JenkinsLookup3Checksum.h"
#include "util/Errors.h"

namespace {

// Signature, version, type and checksum of every node.
constexpr uint64_t NODE_OVERHEAD = 10;
// The header's checksum follows its 34 bytes of fields.
constexpr size_t HEADER_CHECKSUM = 34;

}  // namespace

H5BTreeVersion2::H5BTreeVersion2(const H5Object& obj) : H5Object(obj) { init(); }

// The widths of the child pointers' count fields follow from how many
// records a node, and a subtree below it, can hold at each depth.
void H5BTreeVersion2::init() {
  verifyChecksum(*this, HEADER_CHECKSUM, "version-2 B-tree header");
  type_ = u8(5);
  nodeSize_ = u32(6);
  recordSize_ = u16(10);
  depth_ = u16(12);
  rootAddress_ = u64(16);
  rootRecords_ = u16(24);

  if (recordSize_ == 0 || nodeSize_ < NODE_OVERHEAD + recordSize_) {
    throw Damaged("B-tree node size too small for one record");
  }
  maxLeafRecords_ = (nodeSize_ - NODE_OVERHEAD) / recordSize_;
  recordCountWidth_ = getNumberOfBytesNeededToStoreValue(maxLeafRecords_);
  maxRecords_.assign(1, maxLeafRecords_);
  totalWidths_.assign(depth_ + 1, 0);
  uint64_t subtreeRecords = maxLeafRecords_;  // most records below a node of the depth before
  for (uint64_t d = 1; d <= depth_; ++d) {
    const uint64_t pointer = getSizeOfChildPointerMultiplet(d);
    // An internal node holds at least one record and two child pointers.
    if (nodeSize_ < NODE_OVERHEAD + recordSize_ + 2 * pointer) {
      throw Damaged("B-tree node size too small for an internal node");
    }
    const uint64_t records = (nodeSize_ - NODE_OVERHEAD - pointer) / (recordSize_ + pointer);
    maxRecords_.push_back(records);
    if (d == depth_) break;
    uint64_t below = 0;
    if (__builtin_mul_overflow(records + 1, subtreeRecords, &below) ||
        __builtin_add_overflow(below, records, &subtreeRecords)) {
      throw Damaged("B-tree depth too large");
    }
    totalWidths_[d + 1] = getNumberOfBytesNeededToStoreValue(subtreeRecords);
  }
}

// floor(log2(x) / 8) + 1, from the position of the highest set bit: exact
// also where a double could not hold x (log2 of 2^56 - 1 as a double is 56).
uint64_t H5BTreeVersion2::getNumberOfBytesNeededToStoreValue(uint64_t x) {
  if (x == 0) return 1;
  return static_cast<uint64_t>(63 - __builtin_clzll(x)) / 8 + 1;
}

uint64_t H5BTreeVersion2::getSizeOfChildPointerMultiplet(uint64_t depth) const {
  return 8 + recordCountWidth_ + totalWidths_.at(depth);
}

H5BTreeVersion2::Node H5BTreeVersion2::makeNode(uint64_t address, uint64_t records, uint64_t depth) const {
  if (records > maxRecords_.at(depth)) throw Damaged("B-tree node holds more records than fit in it");
  Node node(at(address).bounded(nodeSize_));
  node.numberOfRecords = records;
  node.depth = depth;
  // The checksum follows the records and, in an internal node, the child pointers.
  const uint64_t pointers = depth == 0 ? 0 : (records + 1) * getSizeOfChildPointerMultiplet(depth);
  verifyChecksum(node.object, 6 + records * recordSize_ + pointers,
                 depth == 0 ? "version-2 B-tree leaf node" : "version-2 B-tree internal node");
  return node;
}

H5BTreeVersion2::Node H5BTreeVersion2::getRootNode() const { return makeNode(rootAddress_, rootRecords_, depth_); }

uint64_t H5BTreeVersion2::childPointer(const Node& node, uint64_t i) const {
  if (node.depth == 0 || i > node.numberOfRecords) throw NotFound("B-tree child pointer outside of node");
  return 6 + node.numberOfRecords * recordSize_ + i * getSizeOfChildPointerMultiplet(node.depth);
}

uint64_t H5BTreeVersion2::getChildNodeAddress(const Node& node, uint64_t i) const {
  return node.object.u64(childPointer(node, i));
}

uint64_t H5BTreeVersion2::getNumberOfRecordsForChildNode(const Node& node, uint64_t i) const {
  return node.object.readIntegerAt(childPointer(node, i) + 8, recordCountWidth_);
}

H5BTreeVersion2::Node H5BTreeVersion2::getChildNode(const Node& node, uint64_t i) const {
  return makeNode(getChildNodeAddress(node, i), getNumberOfRecordsForChildNode(node, i), node.depth - 1);
}

bool H5BTreeVersion2::findRecordByHash(uint32_t hash, uint64_t hashOffset,
                                       const std::function<bool(uint64_t)>& accept) const {
  if (recordSize_ < hashOffset + 4) throw Damaged("B-tree records too small for a name hash");
  return visitHash(hash, hashOffset, getRootNode(), accept);
}

// Records are ordered by hash and, among equal hashes, by name, so records
// with one hash can lie in a node and in the subtrees on either side of it:
// each one met is offered, and the subtree before it searched as well.
bool H5BTreeVersion2::visitHash(uint32_t hash, uint64_t hashOffset, const Node& node,
                                const std::function<bool(uint64_t)>& accept) const {
  const bool internal = node.depth > 0;
  for (uint64_t i = 0; i < node.numberOfRecords; ++i) {
    const uint64_t record = 6 + i * recordSize_;
    const uint32_t recordHash = node.object.u32(record + hashOffset);
    if (hash < recordHash) return internal && visitHash(hash, hashOffset, getChildNode(node, i), accept);
    if (hash == recordHash) {
      if (accept(node.object.offset() + record)) return true;
      if (internal && visitHash(hash, hashOffset, getChildNode(node, i), accept)) return true;
    }
  }
  return internal && visitHash(hash, hashOffset, getChildNode(node, node.numberOfRecords), accept);
}

void H5BTreeVersion2::forEachRecord(const std::function<void(uint64_t)>& visit) const {
  visitRecords(getRootNode(), visit);
}

void H5BTreeVersion2::visitRecords(const Node& node, const std::function<void(uint64_t)>& visit) const {
  for (uint64_t i = 0; i <= node.numberOfRecords; ++i) {
    if (node.depth > 0) visitRecords(getChildNode(node, i), visit);
    if (i < node.numberOfRecords) visit(node.object.offset() + 6 + i * recordSize_);
  }
}

// Chunk records are ordered by their scaled offsets with the first dimension
// the most significant, as the library sorts them.
uint64_t H5BTreeVersion2::getChunkRecordByOffset(std::vector<uint64_t> chunkOffset) const {
  if (type_ != 10 && type_ != 11) {
    throw Unsupported("btree type " + std::to_string(type_) + " not supported to extract data chunks.");
  }
  if (8 + 8 * chunkOffset.size() > recordSize_) throw Damaged("B-tree chunk records too small for the chunk offset");
  return chunkRecordWithinNode(chunkOffset, getRootNode());
}

uint64_t H5BTreeVersion2::chunkRecordWithinNode(const std::vector<uint64_t>& chunkOffset, const Node& node) const {
  const size_t n = chunkOffset.size();
  const uint64_t coordinates = recordSize_ - 8 * n;
  Node current = node;
  for (;;) {
    uint64_t i = 0;
    for (; i < current.numberOfRecords; ++i) {
      const uint64_t record = 6 + i * recordSize_;
      int order = 0;  // wanted against record i
      for (size_t j = 0; j < n && order == 0; ++j) {
        const uint64_t stored = current.object.u64(record + coordinates + 8 * j);
        if (chunkOffset[j] != stored) order = chunkOffset[j] < stored ? -1 : 1;
      }
      if (order == 0) return current.object.offset() + record;
      if (order < 0) break;
    }
    if (current.depth == 0) throw NotFound("chunk not found");
    current = getChildNode(current, i);
  }
}
