/*
 * Decodes a dataset's storage layout in two stages. Construction checks the layout class and, for
 * chunked layouts, collects the chunk shape; the accessors then read the other fields from the
 * message on each call. Offsets depend on version and layout class, so an accessor is meaningful
 * only for the layout it belongs to.
 */
#include "hdf5/H5DataLayoutMsg.h"

#include <stdexcept>
#include <string>
#include "util/Errors.h"

namespace {

constexpr uint8_t EDGE_CHUNKS_UNFILTERED = 0x01;  // layout flag: partial edge chunks skip the filters
constexpr uint8_t SINGLE_CHUNK_FILTERED = 0x02;   // layout flag: the single chunk's stored size follows

}  // namespace

H5DataLayoutMsg::H5DataLayoutMsg(const H5Object& obj) : H5Object(obj) { _init(); }

void H5DataLayoutMsg::_init() {
  switch (layoutClass()) {
    case 0:
    case 1:
      return;
    case 2:
      break;
    case VIRTUAL:
      if (version() != 4) {
        throw Unsupported("Data Layout Message version " + std::to_string(version()) +
                                 " not supported for virtual storage.");
      }
      // Called only for its range check, so a bad index fails at construction; the result is
      // dropped.
      globalHeapIndex();
      return;
    default:
      throw Unsupported("Data Layout Message layout class " + std::to_string(layoutClass()) + " not supported.");
  }
  chunked_ = true;
  const int dims = chunkDims();
  if (dims == 0) throw Unsupported("Data Layout Message dimensionality 0 not supported.");
  // The last size is the element size and stays out of the shape: sizes 10, 20, 4 give the shape
  // 10, 20.
  for (int i = 0; i + 1 < dims; ++i) {
    const uint64_t size = chunkDim(i);
    if (size == 0) throw Unsupported("Data Layout Message chunk size 0 not supported.");
    chunkShape_.push_back(size);
  }
}

uint64_t H5DataLayoutMsg::dataAddress() const {
  switch (layoutClass()) {
    case 0:
      // Called for its bounds check alone; the pointer is not used.
      pointer(4, dataSize());  // inside the message
      return base() + offset() + 4;
    case 1:
      return H5Object::dataPosition(u64(2), dataSize());
    default:
      throw Damaged("wrong layout class");
  }
}

uint64_t H5DataLayoutMsg::dataSize() const {
  switch (layoutClass()) {
    case 0:
      return u16(2);
    case 1:
      return u64(10);
    default:
      throw Damaged("wrong layout class");
  }
}

uint16_t H5DataLayoutMsg::globalHeapIndex() const {
  // Stored in 4 bytes; a global heap numbers its objects in 2.
  const uint32_t index = u32(10);
  if (index == 0 || index > 0xFFFF) throw Damaged("virtual layout with global heap index " + std::to_string(index));
  return static_cast<uint16_t>(index);
}

// Version 3 has no width field; its sizes are fixed at 4 bytes.
size_t H5DataLayoutMsg::dimensionSize() const { return version() < 4 ? 4 : u8(4); }

int H5DataLayoutMsg::chunkDims() const {
  switch (version()) {
    case 3:
      return u8(2);
    case 4:
      return u8(3);
    default:
      throw Unsupported("Data Layout Message version " + std::to_string(version()) +
                               " not supported for chunked storage.");
  }
}

// Finds size i by version: for i = 2, version 3 reads at 11 + 8 = 19, and version 4 with 2-byte
// sizes reads at 5 + 4 = 9.
uint64_t H5DataLayoutMsg::chunkDim(int i) const {
  const size_t index = static_cast<size_t>(i);
  switch (version()) {
    case 3:
      return u32(11 + 4 * index);
    case 4: {
      const size_t width = dimensionSize();
      if (width != 1 && width != 2 && width != 4) {
        throw Unsupported("Data Layout Message: dimension size of " + std::to_string(width) + " not supported.");
      }
      return readIntegerAt(5 + width * index, width);
    }
    default:
      throw Unsupported("Data Layout Message version " + std::to_string(version()) + " not supported.");
  }
}

bool H5DataLayoutMsg::edgeChunksUnfiltered() const {
  // The version test must come before the flag test, because byte 2 of a version 3 message is the
  // dimensionality: 3 dimensions would look like a set flag.
  return chunked_ && version() == 4 && (u8(2) & EDGE_CHUNKS_UNFILTERED) != 0;
}

// With 3 sizes of 2 bytes this is 5 + 6 = 11.
size_t H5DataLayoutMsg::indexFields() const { return 5 + dimensionSize() * static_cast<size_t>(chunkDims()); }

bool H5DataLayoutMsg::singleChunkFiltered() const { return (u8(2) & SINGLE_CHUNK_FILTERED) != 0; }

H5DataLayoutMsg::ConstDataPointer H5DataLayoutMsg::getRawData() const {
  // Tested first so that a virtual layout gets its own message instead of the "wrong layout class"
  // that dataAddress would throw.
  if (isVirtual()) throw Damaged("a virtual dataset stores no data of its own");
  return {dataAddress(), dataSize()};
}
