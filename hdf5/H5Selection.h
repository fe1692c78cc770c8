#pragma once
// A dataspace selection as the mapping of a virtual dataset stores it
// (little-endian):
//
//   selection type (4): 0 none, 1 points, 2 hyperslab, 3 all
//   all: version (4) = 1, reserved (4), length (4) = 0
//   hyperslab version 1: version (4), reserved (4), length of the rest (4),
//     rank (4), number of blocks (4), then per block its start and then its
//     end coordinates (inclusive), 4 bytes each
//   hyperslab version 2: version (4), flags (1; bit 0 regular), length of the
//     rest (4), rank (4); regular: per dimension start, stride, count, block
//     (8 bytes each; all ones = unlimited); otherwise the number of blocks
//     (8) and the blocks, 8 bytes per coordinate
//   hyperslab version 3: version (4), flags (1), width W of every number
//     (1: 2, 4 or 8), rank (4), then as version 2 with W-byte numbers
// Points and none are refused.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hdf5/H5Object.h"

struct H5Selection {
  static constexpr uint64_t UNLIMITED = 0xFFFFFFFFFFFFFFFFull;
  enum Type { ALL = 3, HYPERSLAB = 2 };

  // One dimension of a regular hyperslab: `count` blocks of `block`
  // elements, the first at `start`, `stride` apart. Count or block may be UNLIMITED.
  struct Regular {
    uint64_t start, stride, count, block;
  };

  Type type = ALL;
  size_t rank = 0;                 // 0 for ALL, which selects the whole extent
  bool regular = false;
  std::vector<Regular> dimensions;  // a regular hyperslab: one per dimension
  // An irregular hyperslab: per block `rank` start coordinates, then `rank`
  // end coordinates (inclusive).
  std::vector<uint64_t> blocks;

  size_t numberOfBlocks() const { return rank == 0 ? 0 : blocks.size() / (2 * rank); }
  // The last coordinate a hyperslab selects along dimension `k`, or UNLIMITED.
  uint64_t last(size_t k) const;
  // Whether a regular dimension counts or sizes its blocks without bound.
  bool isUnlimited() const;
  // "all", or the blocks or regular pattern in short, for messages and tools.
  std::string text() const;

  // Decodes the selection at `offset` of `obj`, which must end before `end`;
  // returns the offset just past it in `next`. Throws Damaged for
  // points, none, unknown types and versions, and any count or length that
  // does not fit the bytes before `end`; an end before a start, a stride
  // below a block, and an empty block are refused too.
  static H5Selection decode(const H5Object& obj, size_t offset, size_t end, size_t& next);
};
