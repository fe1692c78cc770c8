/*
 * Checks once, at construction, that the 8-byte header and all entries lie inside the file, which
 * leaves entry() only the index to check.
 */
#include "hdf5/H5SymbolTableNode.h"

#include <stdexcept>
#include "util/Errors.h"

H5SymbolTableNode::H5SymbolTableNode(const H5Object& obj) : H5Object(obj) {
  pointer(0, 8 + H5SymbolTableEntry::SIZE * numberOfSymbols());
}

H5SymbolTableEntry H5SymbolTableNode::entry(int i) const {
  if (i < 0 || i >= numberOfSymbols()) throw NotFound("symbol table entry index out of range");
  return H5SymbolTableEntry(relative(8 + H5SymbolTableEntry::SIZE * static_cast<size_t>(i)));
}
