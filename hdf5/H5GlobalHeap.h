#pragma once
// A global heap collection: variable-length data of a file (here the mapping
// objects of virtual datasets), found by collection address and object index.
//
//   offset 0  signature "GCOL"     offset 4  version (1), 3 reserved
//   offset 8  collection size (8 bytes, counting from the signature)
//   from 16   objects, each: index (2; 0 marks the free space that ends the
//             list), reference count (2), reserved (4), size (8), then its
//             bytes padded with zeros to a multiple of 8

#include <cstdint>

#include "hdf5/H5Object.h"

class H5GlobalHeap : public H5Object {
 public:
  // One object's bytes: `data` views the first of its `size` bytes, all of
  // which lie inside the collection.
  struct HeapObject {
    H5Object data;
    uint64_t size;
  };

  // Checks the signature and the version and that the collection lies inside
  // the file; throws Damaged / NotFound otherwise.
  explicit H5GlobalHeap(const H5Object& obj);

  uint64_t collectionSize() const { return u64(8); }
  // The object with index `index`; NotFound when the collection has
  // none, Damaged for an object that reaches past the collection.
  HeapObject object(uint16_t index) const;
};
