#pragma once
// The attribute-info message (header message type 21): where an object keeps
// its attributes once they no longer fit its header as attribute messages
// (dense storage): a fractal heap that holds the attribute messages and a
// version-2 B-tree of name hashes (record type 8) that indexes them.
//
//   0  version (0)     1  flags: bit 0 creation order tracked, bit 1 indexed
//   2  maximum creation index (2 bytes, flag bit 0)
//   .. fractal heap address (8), name index B-tree address (8),
//      creation-order index B-tree address (8, flag bit 1)
//
// A name-index record: the heap ID of the attribute message (8 bytes),
// message flags (1), creation order (4), the name's hash (4, lookup3 of the
// name); the records are in the order of the hashes.

#include <cstdint>
#include <optional>
#include <string>

#include "hdf5/H5AttributeMsg.h"
#include "hdf5/H5Object.h"

class H5AttributeInfoMsg : public H5Object {
 public:
  static constexpr uint16_t TYPE = 21;

  // Throws Damaged for a version other than 0.
  explicit H5AttributeInfoMsg(const H5Object& obj);

  uint64_t fractalHeapAddress() const { return u64(fieldsAt()); }
  uint64_t nameIndexAddress() const { return u64(fieldsAt() + 8); }

  // The attribute called `name`, looked up by its hash in the name index;
  // nothing when the object has no dense attributes (undefined addresses) or
  // none of that name. A heap or tree that cannot be read throws Damaged
  // (also for structures outside the file), or the checksum mismatch.
  std::optional<H5AttributeMsg> find(const std::string& name) const;

 private:
  std::optional<H5AttributeMsg> findIn(uint64_t treeAddress, uint64_t heapAddress, const std::string& name) const;
  size_t fieldsAt() const { return (u8(1) & 0x01) != 0 ? 4 : 2; }
};
