#pragma once
// The external data files message (header message type 7): a contiguous
// dataset whose raw data lie in other, plain files, one segment after the
// other.
//
//   offset 0  version (1)          offset 4  slots allocated (2)
//   offset 1  3 reserved           offset 6  slots used (2)
//                                  offset 8  address of a local heap (8)
//   from 16, per slot used (24 bytes each): the offset of the file's name in
//   the heap (8), where the segment starts in that file (8), its size in
//   bytes (8; all ones: to the end of the file, the last slot only)
//
// The dataset's bytes are the segments' bytes in the order of the slots.

#include <cstdint>
#include <string>
#include <vector>

#include "hdf5/H5Object.h"

class H5ExternalFilesMsg : public H5Object {
 public:
  static constexpr uint16_t TYPE = 7;
  static constexpr uint64_t UNLIMITED = 0xFFFFFFFFFFFFFFFFull;

  struct Segment {
    std::string file;  // as stored: relative or absolute
    uint64_t offset;   // in the file
    uint64_t size;     // UNLIMITED: to the end of the file
  };

  // Decodes every slot. Throws Damaged for a version other than 1, more
  // slots used than allocated, none used, a name that is empty, an
  // unlimited size before the last slot, and NotFound for a heap or a name
  // outside the file.
  explicit H5ExternalFilesMsg(const H5Object& obj);

  const std::vector<Segment>& segments() const { return segments_; }

 private:
  std::vector<Segment> segments_;
};
