#pragma once
// Resolves paths from a file's root group, in files of every superblock
// version.
//
// Every group is read from its own object header, whatever link led to it:
// a symbol table message names the version-1 B-tree and local heap that hold
// its members (groups written the old way), link messages in the header hold
// them (compact storage), or a link info message names the fractal heap and
// name-hash B-tree that hold them (dense storage). Groups of the old and the
// new kind nest in any order: the HDF5 library writes a group that tracks the
// creation order of its links with link messages, even in a file whose other
// groups keep symbol tables.
//
// The walk goes from header to header along hard links (a symbol table
// entry is one). A soft link is followed by resolving its value, with the
// components after the link behind it, from the root (absolute value) or
// from the group holding the link. An external link ends the walk: the
// result names the file and the path still to resolve there.

#include <string>
#include <vector>

#include "hdf5/H5LinkMsg.h"
#include "hdf5/H5ObjectHeader.h"
#include "hdf5/H5Superblock.h"
#include "hdf5/H5SymbolTableMsg.h"
#include "path/H5Path.h"
#include "path/ResolvedPath.h"

class PathResolver {
 public:
  // Soft links followed in one resolution before it is taken for a cycle.
  static constexpr int MAX_SOFT_LINKS = 40;
  // Links followed in one resolution: one for each path component walked,
  // soft links included. A corrupt file can lead the walk through the same
  // groups again and again, or make a soft link's path very long; the bound
  // ends both in bounded time. A path with more components than links left
  // to follow is refused before it is walked. Links of one name found in the
  // dense storages of one group are bounded the same way.
  static constexpr int MAX_LINKS = 256;

  // From the root group of the file whose superblock this is; throws what
  // H5Superblock::rootGroup() throws.
  explicit PathResolver(const H5Superblock& superblock) : root_(superblock.rootGroup()) {}
  // From the root group whose header this is.
  explicit PathResolver(const H5ObjectHeader& root) : root_(root) {}

  // `path` from the root, whether it is absolute or not.
  ResolvedPath resolve(const H5Path& path) const { return resolvePathInHeader(root_, path); }
  // `path` from the root when it is absolute, else from `header`. The result
  // never carries a soft-link path. Throws NotFound "could not find "
  // + name for a missing member, Damaged "Expected GROUP
  // (cache_type = 1) at path item " + name for a member looked up in an
  // object that a symbol table entry leads to and that is not a group,
  // Damaged "too many soft links resolving " + path past
  // MAX_SOFT_LINKS soft links and "too many links resolving " + path past
  // MAX_LINKS links.
  ResolvedPath resolvePathInHeader(const H5ObjectHeader& header, const H5Path& path) const;
  // The member called `name` of the group whose header is `header`, followed
  // with `rest`: the header's messages are searched in order.
  ResolvedPath findPathInObjectHeader(const H5ObjectHeader& header, const std::string& name, const H5Path& rest) const;
  // The names of the members of the group whose header is `header`, from
  // every message that lists members, in no particular order; at most
  // MAX_MEMBERS (Damaged past it).
  static constexpr size_t MAX_MEMBERS = 4096;
  std::vector<std::string> memberNames(const H5ObjectHeader& header) const;
  // One link, followed with `rest`: a hard link gives its target's header, a
  // soft link the path still to resolve (softLinkPath), an external link the
  // file and path (externalLink). Throws Damaged "unknown link
  // type " + type for other types.
  ResolvedPath findPathInLinkMsg(const H5LinkMsg& link, const H5Path& rest) const;

 private:
  // Walks `path` until it ends, runs into an external link or meets a soft
  // link; then `holder` is the group that holds the soft link. Adds the
  // components walked to `links`.
  ResolvedPath walk(const H5ObjectHeader& header, const H5Path& path, H5ObjectHeader& holder, int& links) const;
  // A member found in a symbol table, followed with `rest`.
  ResolvedPath findPathInSymbolTableEntry(const H5SymbolTableMsg& table, const H5SymbolTableEntry& member,
                                          const H5Path& rest) const;

  H5ObjectHeader root_;
};
