/*
 * Checks a collection's header and extent at construction, then finds an object by walking the
 * entries from the first on each lookup.
 */
#include "hdf5/H5GlobalHeap.h"

#include <stdexcept>
#include <string>
#include "util/Errors.h"

namespace {

constexpr uint64_t COLLECTION_HEADER = 16;
constexpr uint64_t OBJECT_HEADER = 16;

}  // namespace

H5GlobalHeap::H5GlobalHeap(const H5Object& obj) : H5Object(obj) {
  if (readBytes(0, 4) != "GCOL") throw Damaged("global heap collection without its signature");
  if (u8(4) != 1) throw Unsupported("global heap collection version " + std::to_string(u8(4)) + " not supported.");
  if (collectionSize() < COLLECTION_HEADER) throw Damaged("global heap collection smaller than its header");
  pointer(0, collectionSize());
}

H5GlobalHeap::HeapObject H5GlobalHeap::object(uint16_t index) const {
  // The constructor ensures at least 16 bytes, and position never passes end, so the unsigned
  // difference below cannot wrap.
  const uint64_t end = collectionSize();
  // Every step moves on by at least the object header, so the walk ends.
  for (uint64_t position = COLLECTION_HEADER; end - position >= OBJECT_HEADER;) {
    const uint16_t found = u16(position);
    if (found == 0) break;  // the free space
    const uint64_t size = u64(position + 8);
    const uint64_t start = position + OBJECT_HEADER;
    // Comparing with the room left avoids a sum that a huge stored size could wrap.
    if (size > end - start) {
      throw Damaged("global heap object " + std::to_string(found) + " of " + std::to_string(size) +
                               " bytes reaches past its collection");
    }
    if (found == index) return {relative(start), size};
    // Rounds up to a multiple of 8: 13 becomes 16, while 16 stays.
    const uint64_t padded = size + (8 - size % 8) % 8;
    // No further object fits once the padding reaches past the end.
    if (padded > end - start) break;
    position = start + padded;
  }
  throw NotFound("global heap object " + std::to_string(index) + " not found");
}
