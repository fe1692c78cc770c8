#pragma once
// One element of a fixed or extensible array chunk index: where one chunk lies.
//
// Unfiltered chunks (element size 8): the chunk's address.
// Filtered chunks (element size 8 + W + 4): the address, the chunk's stored
// size in W bytes (1 to 8), and a 4-byte filter mask.
// A chunk never written has the undefined address.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "hdf5/H5Object.h"
#include "util/Errors.h"

struct H5ChunkElement {
  uint64_t address;
  bool filtered;        // the element records the chunk's stored size
  uint64_t storedSize;  // bytes the chunk takes in the file; only when filtered
  uint32_t filterMask;  // bit i set: filter i was not applied; only when filtered
};

// Throws Damaged unless `elementSize` is one of the two encodings.
inline void checkChunkElementSize(size_t elementSize) {
  if (elementSize != 8 && (elementSize < 13 || elementSize > 20)) {
    throw Unsupported("chunk index element size " + std::to_string(elementSize) + " not supported.");
  }
}

// The element of `elementSize` bytes (already checked) that starts `offset`
// bytes after `block`.
inline H5ChunkElement readChunkElement(const H5Object& block, size_t offset, size_t elementSize) {
  if (elementSize == 8) return {block.u64(offset), false, 0, 0};
  return {block.u64(offset), true, block.readIntegerAt(offset + 8, elementSize - 12),
          block.u32(offset + elementSize - 4)};
}
