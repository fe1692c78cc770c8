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
  // Links followed in one resolution, as PathResolverV2 counts them: one for
  // each path component walked, soft links included, also on paths that are
  // given up to search on. A path with more components than links left to
  // follow is refused before it is walked. Links of one name found in the
  // dense storages of one group are bounded the same way.
  static constexpr int MAX_LINKS = 256;

  // `root` is the root group's symbol table entry, in the superblock.
  explicit PathResolverV0(const H5SymbolTableEntry& root) : root_(root) {}

  // A relative path starts at the root group too. Throws std::out_of_range
  // "could not find " + name for a missing member, std::runtime_error "too
  // many soft links resolving " + path past MAX_SOFT_LINKS soft links,
  // std::runtime_error "too many links resolving " + path past MAX_LINKS.
  ResolvedPath resolve(const H5Path& path) const {
    int links = 0;
    return resolvePathInSymbolTableEntry(root_, path, 0, links);
  }

 private:
  // `softLinks` counts the soft links followed on the way here, `links`
  // every link followed so far.
  ResolvedPath resolvePathInSymbolTableEntry(const H5SymbolTableEntry& entry, const H5Path& path,
                                             int softLinks, int& links) const;
  ResolvedPath findPathInScratchSpace(const H5SymbolTableEntry& parent, const H5SymbolTableEntry& link,
                                      const H5Path& rest, int softLinks, int& links) const;
  ResolvedPath findPathInObjectHeader(const H5SymbolTableEntry& parent, const H5ObjectHeader& header,
                                      const std::string& name, const H5Path& rest, int softLinks, int& links) const;
  ResolvedPath findPathInLinkMsg(const H5SymbolTableEntry& parent, const H5LinkMsg& link, const H5Path& rest,
                                 int softLinks, int& links) const;
  // Resolves a soft link's `target` followed by `rest`, from `parent` when it is relative.
  ResolvedPath followSoftLink(const H5SymbolTableEntry& parent, const std::string& target, const H5Path& rest,
                              int softLinks, int& links) const;

  H5SymbolTableEntry root_;
};
