/*
 * Reads NUL-terminated strings from a local heap's data segment, whose address and size come from
 * the heap header and whose extent is checked at construction.
 */
#include "hdf5/H5LocalHeap.h"

#include <cstring>
#include <stdexcept>
#include "util/Errors.h"

H5LocalHeap::H5LocalHeap(const H5Object& obj) : H5Object(obj), data_(at(u64(24))), dataSize_(u64(8)) {
  data_.pointer(0, dataSize_);
}

std::string H5LocalHeap::stringAt(uint64_t offset) const {
  if (offset >= dataSize_) throw NotFound("offset outside of the local heap");
  const size_t available = dataSize_ - offset;
  const char* start = data_.pointer(offset, available);
  // The search stops at the segment's end.
  const void* end = std::memchr(start, '\0', available);
  if (end == nullptr) throw NotFound("string in the local heap not terminated");
  return std::string(start, static_cast<const char*>(end));
}
