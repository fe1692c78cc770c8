#pragma once
// Structured mutations of the mappings of a virtual dataset, for the fuzz
// targets whose inputs are whole files: the mapping objects of every global
// heap collection in the image are found, one number of one selection (a
// start, stride, count or block, or a block's corner) is set to a value at
// the edge of its width (near 2^64, 2^32, 0) or the mapping count is changed,
// and the object's checksum is written anew, so that the change reaches the
// planner instead of stopping at the checksum. Other inputs, and three
// mutations in four, go to libFuzzer's own mutators.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "hdf5/JenkinsLookup3Checksum.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace virtual_mutations {

// A number in the image: its offset and width in bytes.
struct Field {
  size_t at;
  size_t width;
};

// Reads little-endian numbers of a mapping object from `position` on, never
// at or past `end`; `ok` turns false at the first that does not fit.
struct Cursor {
  const uint8_t* data;
  size_t position, end;
  bool ok = true;

  uint64_t next(size_t width) {
    if (!ok || width > end - position) {
      ok = false;
      return 0;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t{data[position + i]} << (8 * i);
    position += width;
    return value;
  }
  void name() {
    while (ok && position < end && data[position] != 0) ++position;
    if (position >= end) ok = false;
    ++position;
  }
};

// Adds the numbers of the selection at the cursor to `fields`.
inline void selectionFields(Cursor& c, std::vector<Field>& fields) {
  const uint64_t type = c.next(4);
  const uint64_t version = c.next(4);
  if (type != 2) {  // "all" (or what the reader refuses anyway)
    c.next(8);
    return;
  }
  size_t width = 4;
  bool regular = false;
  if (version == 1) {
    c.next(8);
  } else {
    regular = (c.next(1) & 1) != 0;
    width = version == 2 ? (c.next(4), 8) : c.next(1);
  }
  if (width != 2 && width != 4 && width != 8) c.ok = false;
  const uint64_t rank = c.next(4);
  if (rank == 0 || rank > 32) c.ok = false;
  const uint64_t numbers = regular ? 4 * rank : 2 * rank * c.next(version == 1 ? 4 : width);
  for (uint64_t i = 0; c.ok && i < numbers && fields.size() < 4096; ++i) {
    fields.push_back({c.position, width});
    c.next(width);
  }
}

// The mapping objects of the image's global heap collections: for each, its
// bytes' range and its numbers (the mapping count first).
struct MappingObject {
  size_t start, size;
  std::vector<Field> fields;
};

inline std::vector<MappingObject> mappingObjects(const uint8_t* data, size_t size) {
  std::vector<MappingObject> found;
  const uint8_t signature[] = {'G', 'C', 'O', 'L'};
  for (size_t heap = 0; heap + 16 <= size && found.size() < 16; ++heap) {
    if (std::memcmp(data + heap, signature, 4) != 0) continue;
    // Objects from byte 16 on: index (2), reference count (2), reserved (4), size (8), bytes.
    Cursor objects{data, heap + 16, size};
    for (int k = 0; k < 64; ++k) {
      const uint64_t index = objects.next(2);
      objects.next(6);
      const uint64_t length = objects.next(8);
      if (!objects.ok || index == 0 || length > size - objects.position) break;
      MappingObject object{objects.position, static_cast<size_t>(length), {}};
      // Version 0, the mapping count, the mappings, a checksum of 4 bytes.
      Cursor c{data, object.start, object.start + (object.size > 13 ? object.size - 4 : 0)};
      if (object.size > 13 && c.next(1) == 0) {
        object.fields.push_back({c.position, 8});
        const uint64_t count = c.next(8);
        for (uint64_t m = 0; c.ok && m < count && m < 256; ++m) {
          c.name();
          c.name();
          selectionFields(c, object.fields);
          selectionFields(c, object.fields);
        }
        if (object.fields.size() > 1) found.push_back(object);
      }
      objects.position = object.start + (length + 7) / 8 * 8;  // padded to 8
      if (objects.position > size) break;
    }
  }
  return found;
}

// A value at an edge of a field of `width` bytes, or near `old`.
inline uint64_t edgeValue(std::minstd_rand& random, size_t width, uint64_t old) {
  const uint64_t top = width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
  const uint64_t small = random() % 4;
  switch (random() % 8) {
    case 0: return top - small;                // unlimited, and just below it
    case 1: return (top >> 1) + small;         // 2^(bits-1) and beyond
    case 2: return small;                      // 0 to 3
    case 3: return old + small + 1;
    case 4: return old - small - 1;
    case 5: return top - old;                  // so that old + it is all ones
    case 6: return old << (1 + random() % 31);
    default: return uint64_t{1} << (random() % (8 * width));
  }
}

inline void store(uint8_t* data, const Field& field, uint64_t value) {
  for (size_t i = 0; i < field.width; ++i) data[field.at + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint64_t load(const uint8_t* data, const Field& field) {
  uint64_t value = 0;
  for (size_t i = 0; i < field.width; ++i) value |= uint64_t{data[field.at + i]} << (8 * i);
  return value;
}

// Changes one number of a mapping object of `data` and seals it; false when
// the image holds none.
inline bool mutate(uint8_t* data, size_t size, std::minstd_rand& random) {
  const std::vector<MappingObject> objects = mappingObjects(data, size);
  if (objects.empty()) return false;
  const MappingObject& object = objects[random() % objects.size()];
  const Field& field = object.fields[random() % object.fields.size()];
  const int changes = 1 + static_cast<int>(random() % 3);
  for (int i = 0; i < changes; ++i) {
    const Field& chosen = i == 0 ? field : object.fields[random() % object.fields.size()];
    store(data, chosen, edgeValue(random, chosen.width, load(data, chosen)));
  }
  const uint32_t checksum = H5_checksum_lookup3(data + object.start, object.size - 4, 0);
  store(data, {object.start + object.size - 4, 4}, checksum);
  return true;
}

}  // namespace virtual_mutations

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  std::minstd_rand random(seed);
  if (random() % 4 == 0 && virtual_mutations::mutate(data, size, random)) return size;
  return LLVMFuzzerMutate(data, size, maxSize);
}
