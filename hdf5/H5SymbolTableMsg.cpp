#include "hdf5/H5SymbolTableMsg.h"

#include <stdexcept>

#include "hdf5/H5BLinkNode.h"
#include "hdf5/H5SymbolTableNode.h"
#include "util/Errors.h"

namespace {

// In a group's B-tree every key is the heap offset of a name: key i at
// 24 + 16 i, child i at 32 + 16 i. Child i holds the names greater than key i
// and not greater than key i + 1.
size_t keyOffset(size_t i) { return 24 + 16 * i; }
size_t childOffset(size_t i) { return 32 + 16 * i; }

}  // namespace

// Descends the group's B-tree to the one symbol table node that can hold
// `name`: at each level, the child left of the first key not less than the
// name. Key 0 is never compared.
H5SymbolTableEntry H5SymbolTableMsg::find(const std::string& name) const {
  H5BLinkNode node(at(bTreeAddress()));
  const H5LocalHeap heap = localHeap();
  for (int depth = 0;; ++depth) {
    if (depth == H5BLinkNode::MAX_DEPTH) throw Damaged("version-1 B-tree too deep");
    const bool leaf = node.level() == 0;
    const size_t entries = node.entriesUsed();
    if (entries == 0) {
      // Only a leaf may be empty: the root of a group without members.
      if (leaf) throw NotFound("Not found");
      throw Damaged("Not found");
    }
    node.pointer(0, keyOffset(entries) + 8);  // every key and child lies inside the file
    size_t i = 1;
    while (i <= entries && name.compare(heap.stringAt(node.u64(keyOffset(i)))) > 0) ++i;
    // A name greater than every key is not in the tree, at any level.
    if (i > entries) throw NotFound("Not found");
    const H5Object child = at(node.u64(childOffset(i - 1)));
    if (!leaf) {
      node = H5BLinkNode(child);
      continue;
    }
    const H5SymbolTableNode symbols(child);
    for (int j = 0; j < symbols.numberOfSymbols(); ++j) {
      const H5SymbolTableEntry member = symbols.entry(j);
      if (heap.stringAt(member.linkNameOffset()) == name) return member;
    }
    throw NotFound("Not found");
  }
}

std::vector<std::string> H5SymbolTableMsg::names(size_t limit) const {
  const H5LocalHeap heap = localHeap();
  std::vector<std::string> names;
  // The nodes still to visit, each with its depth.
  std::vector<std::pair<H5Object, int>> nodes{{at(bTreeAddress()), 0}};
  auto checkLimit = [&](size_t count) {
    if (count > limit) throw Damaged("a group of more than " + std::to_string(limit) + " members");
  };
  while (!nodes.empty()) {
    const auto [where, depth] = nodes.back();
    nodes.pop_back();
    if (depth == H5BLinkNode::MAX_DEPTH) throw Damaged("version-1 B-tree too deep");
    const H5BLinkNode node(where);
    const size_t entries = node.entriesUsed();
    if (entries == 0) continue;
    node.pointer(0, keyOffset(entries) + 8);
    for (size_t i = 0; i < entries; ++i) {
      const H5Object child = at(node.u64(childOffset(i)));
      if (node.level() > 0) {
        nodes.emplace_back(child, depth + 1);
        checkLimit(nodes.size());
        continue;
      }
      const H5SymbolTableNode symbols(child);
      for (int j = 0; j < symbols.numberOfSymbols(); ++j) {
        names.push_back(heap.stringAt(symbols.entry(j).linkNameOffset()));
        checkLimit(names.size());
      }
    }
  }
  return names;
}
