#pragma once
// The superblock: where a file's structures start. It lies at the start of
// the file or, behind a user block, at 512, 1024, 2048, ... bytes, and every
// address in the file counts from its first byte. That is where the HDF5
// library takes the base address from, whatever the base address field says
// (h5jam leaves it 0), so the superblock view, and every view made from it,
// starts there.
//
//   offset 0   signature \211HDF\r\n\032\n
//   offset 8   superblock version
//   offset 11  file consistency flags (versions 2 and 3)
//   offset 28  end of file address (versions 2 and 3)
//   offset 36  root group object header address (versions 2 and 3)
//   offset 40  end of file address (version 0)
//   offset 44  checksum of bytes 0-43 (versions 2 and 3), verified before use
//   offset 56  root group symbol table entry (version 0)

#include <cstddef>
#include <cstdint>

#include "hdf5/H5Object.h"
#include "hdf5/H5ObjectHeader.h"
#include "util/FileReader.h"

class H5Superblock : public H5Object {
 public:
  // `start` views the superblock's first byte, at address 0 of a view whose
  // base is there.
  explicit H5Superblock(const H5Object& start) : H5Object(start) {}

  // The superblock of the file `reader` reads, found by its signature at 0,
  // 512, 1024, 2048, ... Throws Damaged "not an HDF5 file" when it is at none
  // of them, and as the reader does when the file cannot be read.
  static H5Superblock find(const FileReader& reader);

  uint8_t version() const { return u8(8); }
  // Whether a single-writer/multiple-reader writer has the file open (a
  // version-3 superblock with consistency flag bit 2): its datasets may grow
  // and its metadata be rewritten in place while it is read.
  bool openBySwmrWriter() const;
  // The address just past the file's last byte as the writer left it (from
  // the superblock's first byte); a file shorter than that has been cut.
  uint64_t endOfFileAddress() const { return u64(version() == 0 ? 40 : 28); }

  // The root group's object header: behind the root group's symbol table
  // entry (version 0) or at the address the superblock holds (2 and 3).
  // Throws Damaged for a superblock version other than 0, 2 and 3
  // and for a version-3 file that is still open for writing other than by a
  // single-writer/multiple-reader writer.
  H5ObjectHeader rootGroup() const;
};
