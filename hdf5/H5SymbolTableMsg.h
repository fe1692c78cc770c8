#pragma once
// A symbol table message (header message type 17): a group written the old
// way keeps its members in a version-1 B-tree whose keys are names, with the
// names and soft-link values in a local heap.
//
//   offset 0  version-1 B-tree address
//   offset 8  local heap address
//
// A symbol table entry that caches a group (cache type 1) holds the same two
// addresses in its scratch pad.

#include <cstdint>
#include <string>
#include <vector>

#include "hdf5/H5LocalHeap.h"
#include "hdf5/H5Object.h"
#include "hdf5/H5SymbolTableEntry.h"

class H5SymbolTableMsg : public H5Object {
 public:
  static constexpr uint16_t TYPE = 17;
  explicit H5SymbolTableMsg(const H5Object& obj) : H5Object(obj) {}

  uint64_t bTreeAddress() const { return u64(0); }
  uint64_t localHeapAddress() const { return u64(8); }
  H5LocalHeap localHeap() const { return H5LocalHeap(at(localHeapAddress())); }

  // The entry of the member called `name`. A name the B-tree does not hold
  // throws NotFound "Not found"; a B-tree that cannot be walked
  // throws Damaged.
  H5SymbolTableEntry find(const std::string& name) const;
  // The names of the members, in no particular order, at most `limit` of
  // them (a corrupt tree can list one node again and again). Throws Damaged
  // for a tree that cannot be walked.
  std::vector<std::string> names(size_t limit) const;
};
