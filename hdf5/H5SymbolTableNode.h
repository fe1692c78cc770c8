#pragma once
// A symbol table node: a leaf of a group's version-1 B-tree, holding the
// entries of some of the group's members.
//
//   offset 0  signature "SNOD"    offset 6  number of symbols
//   offset 4  version, reserved   offset 8  the entries, 40 bytes each

#include <cstdint>

#include "hdf5/H5Object.h"
#include "hdf5/H5SymbolTableEntry.h"

class H5SymbolTableNode : public H5Object {
 public:
  // Throws NotFound when the node's entries do not lie inside the file.
  explicit H5SymbolTableNode(const H5Object& obj);

  uint16_t numberOfSymbols() const { return u16(6); }
  // Entry i, 0 <= i < numberOfSymbols(); other indices throw NotFound.
  H5SymbolTableEntry entry(int i) const;
};
