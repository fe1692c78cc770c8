#pragma once
// Resolves paths in files whose groups list their members in link messages:
// compact (one link message per member in the group's object header) or dense
// (a link-info message naming a fractal heap and a name-hash B-tree).
//
// The walk goes from header to header along hard links. A soft link is
// followed by resolving its value, with the components after the link behind
// it, from the root (absolute value) or from the group holding the link. An
// external link ends the walk: the result names the file and the path still
// to resolve there.

#include <string>

#include "hdf5/H5LinkMsg.h"
#include "hdf5/H5ObjectHeader.h"
#include "path/H5Path.h"
#include "path/ResolvedPath.h"

class PathResolverV2 {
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

  explicit PathResolverV2(const H5ObjectHeader& root) : root_(root) {}

  // `path` from the root, whether it is absolute or not.
  ResolvedPath resolve(const H5Path& path) const { return resolvePathInHeader(root_, path); }
  // `path` from the root when it is absolute, else from `header`. The result
  // never carries a soft-link path. Throws std::out_of_range "could not find "
  // + name for a missing member, std::runtime_error "too many soft links
  // resolving " + path past MAX_SOFT_LINKS soft links, std::runtime_error "too
  // many links resolving " + path past MAX_LINKS links.
  ResolvedPath resolvePathInHeader(const H5ObjectHeader& header, const H5Path& path) const;
  // The link called `name` among the messages of `header`, followed with `rest`.
  ResolvedPath findPathInObjectHeader(const H5ObjectHeader& header, std::string name, const H5Path& rest) const;
  // One link, followed with `rest`: a hard link gives its target's header, a
  // soft link the path still to resolve (softLinkPath), an external link the
  // file and path (externalLink). Throws std::runtime_error "unknown link
  // type " + type for other types.
  ResolvedPath findPathInLinkMsg(const H5ObjectHeader& header, const H5LinkMsg& link, const H5Path& rest) const;

 private:
  // Walks `path` until it ends, runs into an external link or meets a soft
  // link; then `holder` is the group that holds the soft link. Adds the
  // components walked to `links`.
  ResolvedPath walk(const H5ObjectHeader& header, const H5Path& path, H5ObjectHeader& holder, int& links) const;

  H5ObjectHeader root_;
};
