#pragma once
// A symbol table entry (40 bytes): one member of a group kept in a symbol
// table, and for a member that is a group itself the addresses of its
// version-1 B-tree and local heap.
//
//   offset 0   name: offset in the parent group's local heap
//   offset 8   object header address
//   offset 16  cache type (1: group, 2: soft link), 4 bytes
//   offset 20  reserved
//   offset 24  scratch pad, 16 bytes: B-tree and heap addresses (cache type 1;
//              not read: the group's symbol table message holds them too)
//              or the offset of the soft link's value in the heap (type 2)

#include <cstdint>

#include "hdf5/H5Object.h"
#include "hdf5/H5ObjectHeader.h"

class H5SymbolTableEntry : public H5Object {
 public:
  static constexpr size_t SIZE = 40;
  static constexpr uint16_t CACHE_SOFT_LINK = 2;

  explicit H5SymbolTableEntry(const H5Object& obj) : H5Object(obj) {}

  uint64_t linkNameOffset() const { return u64(0); }
  H5ObjectHeader objectHeader() const { return H5ObjectHeader(at(u64(8))); }
  uint16_t cacheType() const { return static_cast<uint16_t>(u32(16)); }
  // A soft link's value: a string in the local heap of the group that holds
  // the entry (read without looking at the cache type).
  uint32_t getOffsetToLinkValue() const { return u32(24); }
};
