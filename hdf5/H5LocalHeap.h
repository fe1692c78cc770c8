#pragma once
// A local heap: the data segment that holds a symbol-table group's member
// names and soft-link values as NUL-terminated strings.
//
//   offset 0  signature "HEAP"       offset 8   data segment size
//   offset 4  version, 3 reserved    offset 16  offset of the free list head
//                                    offset 24  data segment address

#include <cstdint>
#include <string>

#include "hdf5/H5Object.h"

class H5LocalHeap : public H5Object {
 public:
  // Reads the data segment's address and size once; throws NotFound
  // when the segment does not lie inside the file.
  explicit H5LocalHeap(const H5Object& obj);

  // The string that starts `offset` bytes into the data segment; throws
  // NotFound unless it starts and ends inside the segment.
  std::string stringAt(uint64_t offset) const;

 private:
  H5Object data_;
  uint64_t dataSize_;
};
