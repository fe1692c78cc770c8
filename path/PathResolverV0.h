#pragma once
// Resolves paths in files with superblock version 0, where groups keep their
// members in symbol tables. Names a group's symbol table does not hold are
// looked for among the link and link-info messages of the group's header,
// where the walk then stays; soft links are followed within the file, and an
// external link ends the walk with the target file and the rest of the path.

#include <string>

#include "hdf5/H5LinkMsg.h"
#include "hdf5/H5ObjectHeader.h"
#include "hdf5/H5SymbolTableEntry.h"
#include "path/H5Path.h"
#include "path/ResolvedPath.h"

class PathResolverV0 {
 public:
  // Soft links followed in one resolution before it is taken for a cycle,
  // as many as PathResolverV2 follows.
  static constexpr int MAX_SOFT_LINKS = 40;

  // `root` is the root group's symbol table entry, in the superblock.
  explicit PathResolverV0(const H5SymbolTableEntry& root) : root_(root) {}

  // A relative path starts at the root group too. Throws std::out_of_range
  // "could not find " + name for a missing member, std::runtime_error "too
  // many soft links resolving " + path past MAX_SOFT_LINKS soft links.
  ResolvedPath resolve(const H5Path& path) const { return resolvePathInSymbolTableEntry(root_, path, 0); }

 private:
  // `softLinks` counts the soft links followed so far.
  ResolvedPath resolvePathInSymbolTableEntry(const H5SymbolTableEntry& entry, const H5Path& path,
                                             int softLinks) const;
  ResolvedPath findPathInScratchSpace(const H5SymbolTableEntry& parent, const H5SymbolTableEntry& link,
                                      const H5Path& rest, int softLinks) const;
  ResolvedPath findPathInObjectHeader(const H5SymbolTableEntry& parent, const H5ObjectHeader& header,
                                      const std::string& name, const H5Path& rest, int softLinks) const;
  ResolvedPath findPathInLinkMsg(const H5SymbolTableEntry& parent, const H5LinkMsg& link, const H5Path& rest,
                                 int softLinks) const;
  // Resolves a soft link's `target` followed by `rest`, from `parent` when it is relative.
  ResolvedPath followSoftLink(const H5SymbolTableEntry& parent, const std::string& target, const H5Path& rest,
                              int softLinks) const;

  H5SymbolTableEntry root_;
};
