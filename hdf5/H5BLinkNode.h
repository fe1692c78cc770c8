#pragma once
// A version-1 B-tree node. Group nodes and chunk nodes share the first 24
// bytes; their users read keys and children at the positions their tree uses.
//
//   offset 0  signature "TREE"     offset 5  node level (0: leaf)
//   offset 4  node type            offset 6  entries used (children)
//   offset 8  left sibling         offset 16 right sibling
//   offset 24 key 0, child 0, key 1, child 1, ..., key n

#include <cstdint>

#include "hdf5/H5Object.h"

class H5BLinkNode : public H5Object {
 public:
  // Far deeper than any real tree; ends descents through corrupt child links
  // that lead back up the tree.
  static constexpr int MAX_DEPTH = 64;

  explicit H5BLinkNode(const H5Object& obj) : H5Object(obj) {}

  uint8_t level() const { return u8(5); }
  uint16_t entriesUsed() const { return u16(6); }
};
