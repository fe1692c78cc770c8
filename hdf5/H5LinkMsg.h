#pragma once
// A link message (header message type 6, or a fractal heap object of the same
// format in a dense group): one member of a group, parsed at construction.
//
//   0  version            1  flags: bits 0-1 width of the name length (1, 2, 4,
//                            8 bytes); bit 2 creation order present; bit 3 link
//                            type present; bit 4 character set present
//   2  link type (bit 3): 0 hard, 1 soft, 64 external
//   .. creation order (bit 2, 8 bytes), character set (bit 4, 1 byte)
//   H  name length, then the name without terminator
//   I  link information: hard: the target's object header address (8);
//      soft: length (2) and the value, a path; external: length (2) and the
//      data: version and flags (1), file name, NUL, object path, NUL

#include <cstdint>
#include <string>

#include "hdf5/H5Object.h"

class H5LinkMsg : public H5Object {
 public:
  static constexpr uint16_t TYPE = 6;
  static constexpr int HARD = 0;
  static constexpr int SOFT = 1;
  static constexpr int EXTERNAL = 2;

  // The link message of `size` bytes where `obj` points: a field reaching
  // past them throws Damaged "link message field outside of
  // message"; one past the end of the file OutsideFile.
  H5LinkMsg(const H5Object& obj, uint64_t size);

  std::string linkName() const { return name_; }
  // HARD, SOFT or EXTERNAL. A stored type of another value (reserved or user
  // defined) is given as its negation, so that it matches none of them and
  // still tells the stored value.
  int linkType() const { return type_; }
  std::string targetFile() const { return targetFile_; }
  std::string targetPath() const { return targetPath_; }
  // The hard link's target header; an empty view for the other types.
  const H5Object& hardLinkObjectHeader() const { return target_; }

 private:
  void _init(uint64_t size);

  std::string name_;
  int type_ = HARD;
  std::string targetFile_;
  std::string targetPath_;
  H5Object target_;
};
