#pragma once
// The superblock at the start of the file, and the start of every path
// resolution: version 0 files are walked through symbol tables from the root
// group's entry, versions 2 and 3 through link messages from the root group's
// object header.
//
//   offset 8   superblock version
//   offset 11  file consistency flags (versions 2 and 3)
//   offset 36  root group object header address (versions 2 and 3)
//   offset 56  root group symbol table entry (version 0)

#include <cstdint>

#include "hdf5/H5Object.h"
#include "path/H5Path.h"
#include "path/ResolvedPath.h"

class H5Superblock : public H5Object {
 public:
  // `fileStart` views the first byte of the file's mapping.
  explicit H5Superblock(const H5Object& fileStart) : H5Object(fileStart) {}

  uint8_t version() const { return u8(8); }
  // Whether a single-writer/multiple-reader writer has the file open (a
  // version-3 superblock with consistency flag bit 2): its datasets may grow
  // and its metadata be rewritten in place while it is read.
  bool openBySwmrWriter() const;

  // Throws std::runtime_error for a superblock version other than 0, 2 and 3
  // and for a version-3 file that is still open for writing other than by a
  // single-writer/multiple-reader writer.
  ResolvedPath resolve(const H5Path& path) const;
  ResolvedPath resolveV0(const H5Path& path) const;
  ResolvedPath resolveV2(const H5Path& path) const;
};
