/*
 * Turns a global heap object into a list of mappings. Size, checksum and version are checked
 * before the count is read, and the count is bounded before the vector is allocated. One cursor,
 * position, then runs through the mappings, so the fields must be decoded in their stored order.
 */
#include "hdf5/H5VirtualMappings.h"

#include <cstring>
#include <stdexcept>

#include "hdf5/H5Checksum.h"
#include "util/Errors.h"

namespace {

constexpr size_t CHECKSUM = 4;
// The smallest mapping: two one-byte names and two all-selections.
constexpr uint64_t SMALLEST_MAPPING = 2 + 2 * 16;

// Looks for the terminator only up to end, then moves position past it: "a.h5" at 9 leaves
// position at 14.
std::string name(const H5Object& object, size_t& position, size_t end) {
  const char* start = object.pointer(position, end - position);
  const void* terminator = std::memchr(start, '\0', end - position);
  if (terminator == nullptr) throw Damaged("virtual dataset mapping with a name not terminated");
  const std::string text(start, static_cast<const char*>(terminator));
  position += text.size() + 1;
  return text;
}

}  // namespace

std::vector<H5VirtualMapping> decodeVirtualMappings(const H5GlobalHeap::HeapObject& object) {
  const H5Object& data = object.data;
  // At least 13 bytes, so that neither this subtraction nor end - position below can wrap.
  if (object.size < 1 + 8 + CHECKSUM) throw Damaged("virtual dataset mapping object too small");
  const size_t end = object.size - CHECKSUM;
  verifyChecksum(data, end, "virtual dataset mapping object");
  if (data.u8(0) != 0) {
    throw Unsupported("virtual dataset mapping object version " + std::to_string(data.u8(0)) +
                             " not supported.");
  }
  const uint64_t count = data.u64(1);
  size_t position = 9;
  // Dividing avoids the overflow that multiplying a huge count could cause. With end at 77, (77 -
  // 9) / 34 admits 2 mappings.
  if (count > (end - position) / SMALLEST_MAPPING) {
    throw Damaged("virtual dataset mapping object of " + std::to_string(end) + " bytes cannot hold " +
                             std::to_string(count) + " mappings");
  }
  if (count > MAX_VIRTUAL_MAPPINGS) {
    throw Unsupported("virtual dataset of " + std::to_string(count) + " mappings, more than " +
                      std::to_string(MAX_VIRTUAL_MAPPINGS));
  }
  std::vector<H5VirtualMapping> mappings(count);
  for (H5VirtualMapping& mapping : mappings) {
    mapping.sourceFile = name(data, position, end);
    mapping.sourceDataset = name(data, position, end);
    mapping.sourceSelection = H5Selection::decode(data, position, end, position);
    mapping.virtualSelection = H5Selection::decode(data, position, end, position);
  }
  return mappings;
}
