#pragma once
// A link-info message (header message type 2): where a dense group keeps its
// link messages (a fractal heap) and their name index (a version-2 B-tree of
// name hashes).
//
//   0  version     1  flags: bit 0 the maximum creation index is stored
//   2  maximum creation index (8 bytes, flag bit 0)
//   .. fractal heap address, name index B-tree address

#include <cstdint>
#include <string>
#include <vector>

#include "hdf5/H5LinkMsg.h"
#include "hdf5/H5Object.h"

class H5LinkInfoMsg : public H5Object {
 public:
  static constexpr uint16_t TYPE = 2;
  explicit H5LinkInfoMsg(const H5Object& obj) : H5Object(obj) {}

  uint8_t getFlags() const { return u8(1); }
  bool existsMaximumCreationIndex() const { return (getFlags() & 0x01) != 0; }
  uint64_t getFractalHeapAddress() const { return u64(existsMaximumCreationIndex() ? 10 : 2); }
  uint64_t getBTreeAddress() const { return u64(existsMaximumCreationIndex() ? 18 : 10); }

  // The link called `name`, looked up by name hash in the structures of the
  // mapping `file` views. Every record with the name's hash is tried. Throws
  // NotFound: "Invalid address" when the group has no name index,
  // "hash not found" when no record has the hash, "item not found" when none
  // of those records is the name's.
  H5LinkMsg getLinkMessage(const H5Object& file, const std::string& name) const;
  // Every link of the group's dense storage, at most `limit` of them (Damaged past it).
  std::vector<H5LinkMsg> links(const H5Object& file, size_t limit) const;
};
