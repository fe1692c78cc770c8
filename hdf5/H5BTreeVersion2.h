#pragma once
// A version-2 B-tree: a header and a tree of internal and leaf nodes whose
// fixed-size records are stored in key order.
//
// Header (offsets from its first byte): 5 record type, 6 node size (4 bytes),
// 10 record size (2), 12 depth (2; 0: the root is a leaf), 16 root node
// address, 24 records in the root node (2), 26 records in the tree (8), 34
// checksum.
//
// Node: 6 bytes of signature, version and type, then N records, then in an
// internal node N + 1 child pointers: the child's address (8 bytes), its
// record count (NB bytes) and, below depth 2, the records of its whole
// subtree (TW bytes), then the checksum. The widths follow from the node and
// record sizes. Every node's view is bounded by the node size, and the
// header's and every node's checksum is verified before they are read.
//
// Records searched here:
//   type 5  (link name index): 32-bit hash of the name, then the heap ID of
//           the link message
//   type 8  (attribute name index): the heap ID of the attribute message (8),
//           message flags (1), creation order (4), 32-bit hash of the name
//   type 10 (chunk): chunk address (8), then the chunk's scaled offsets (8 each)
//   type 11 (filtered chunk): chunk address (8), stored size, filter mask (4),
//           then the scaled offsets (8 each)

#include <cstdint>
#include <functional>
#include <vector>

#include "hdf5/H5Object.h"

class H5BTreeVersion2 : public H5Object {
 public:
  struct Node {
    explicit Node(const H5Object& obj) : object(obj) {}
    H5Object object;
    uint64_t numberOfRecords = 0;
    uint64_t depth = 0;  // 0: a leaf
  };

  // Reads the header. Throws Damaged for a header whose node size
  // cannot hold a record in every node of its depth, or whose record counts
  // would not fit 64 bits.
  explicit H5BTreeVersion2(const H5Object& obj);

  uint64_t getRecordSize() const { return recordSize_; }
  // The record type: 5 link names, 8 attribute names, 10 and 11 chunks, ...
  uint8_t recordType() const { return type_; }
  // The number of bytes the highest set bit of `x` needs (1 for 0).
  static uint64_t getNumberOfBytesNeededToStoreValue(uint64_t x);

  // Calls `accept` with the file offset of each record whose hash is `hash`
  // until it returns true; returns whether one did. Every record with the
  // hash is offered, also where several names share it.
  bool findRecordByLinkHash(uint32_t hash, const std::function<bool(uint64_t)>& accept) const {
    return findRecordByHash(hash, 0, accept);
  }
  // The same for records whose hash lies `hashOffset` bytes into the record.
  bool findRecordByHash(uint32_t hash, uint64_t hashOffset, const std::function<bool(uint64_t)>& accept) const;

  // Calls `visit` with the file offset of every record, in key order.
  // Nodes are bounded by the tree's depth, which each child lowers by one.
  void forEachRecord(const std::function<void(uint64_t)>& visit) const;

  // File offset of the record of the chunk whose scaled offsets are
  // `chunkOffset` (its address, and for filtered chunks the stored size and
  // filter mask); throws NotFound "chunk not found",
  // Unsupported for a tree that does not index chunks.
  uint64_t getChunkRecordByOffset(std::vector<uint64_t> chunkOffset) const;

 private:
  void init();
  Node getRootNode() const;
  // The width of a child pointer in a node at `depth`.
  uint64_t getSizeOfChildPointerMultiplet(uint64_t depth) const;
  uint64_t getChildNodeAddress(const Node& node, uint64_t i) const;
  uint64_t getNumberOfRecordsForChildNode(const Node& node, uint64_t i) const;
  Node getChildNode(const Node& node, uint64_t i) const;
  // Offset in `node` of child pointer i.
  uint64_t childPointer(const Node& node, uint64_t i) const;
  Node makeNode(uint64_t address, uint64_t records, uint64_t depth) const;
  void visitRecords(const Node& node, const std::function<void(uint64_t)>& visit) const;
  bool visitHash(uint32_t hash, uint64_t hashOffset, const Node& node,
                 const std::function<bool(uint64_t)>& accept) const;
  uint64_t chunkRecordWithinNode(const std::vector<uint64_t>& chunkOffset, const Node& node) const;

  uint8_t type_ = 0;
  uint64_t nodeSize_ = 0;
  uint64_t recordSize_ = 0;
  uint64_t depth_ = 0;
  uint64_t rootAddress_ = 0;
  uint64_t rootRecords_ = 0;
  uint64_t maxLeafRecords_ = 0;
  uint64_t recordCountWidth_ = 0;         // NB
  std::vector<uint64_t> totalWidths_;     // TW by depth
  std::vector<uint64_t> maxRecords_;      // records a node at depth d can hold
};
