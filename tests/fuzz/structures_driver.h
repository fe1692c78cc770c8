#pragma once
// Reads a file image in place, without a file: the paths the plugin reads are
// resolved from the superblock, and for each object header reached the
// dataset messages are decoded and the stored bytes of the dataset, or of its
// chunk at the origin, are looked up and decoded (the mappings of a virtual
// dataset). Every failure is an
// exception that the layers above handle; anything else (a crash, a read
// outside the image, a hang) is a fault.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "codec/Decode.h"
#include "data/ChunkIndex.h"
#include "hdf5/H5DataLayoutMsg.h"
#include "hdf5/H5DataspaceMsg.h"
#include "hdf5/H5DatatypeMsg.h"
#include "hdf5/H5FilterMsg.h"
#include "hdf5/H5GlobalHeap.h"
#include "hdf5/H5Superblock.h"
#include "hdf5/H5VirtualMappings.h"
#include "path/PathResolver.h"
#include "plugin/frame_conversion.h"
#include "support/buffer_decoders.h"

namespace structures {

constexpr const char* PATHS[] = {
    "/entry/instrument/detector/x_pixel_size",
    "/entry/instrument/detector/detectorSpecific/pixel_mask",
    "/entry/instrument/detector/detectorSpecific/nimages",
    "/entry/instrument/detector/pixel_mask",
    "/entry/data/data_000001",
    "/entry/data/data",
};

// Decoded chunks larger than this are not decoded (the decoders refuse them
// for want of room).
constexpr size_t MAX_DECODED = size_t{1} << 22;

// Decodes the chunk again as the plugin decodes a frame, straight into host
// pixels of exactly the chunk's count (the stored pixels placed in the back
// part of the pixels and widened forward), with every seventh pixel masked;
// the result must be the decoded `elements` converted one by one.
template <typename T>
void decodeIntoFrame(uint16_t filter, const char* in, size_t inSize, const std::vector<char>& elements) {
  const size_t count = elements.size() / sizeof(T);
  std::vector<int> mask(count), frame(count), expected(count);
  for (size_t i = 0; i < count; i += 7) mask[i] = -2;
  frame_conversion::FrameSink<frame_conversion::Stored<T, false>> sink(frame.data(), mask.data());
  if (filter == H5FilterMsg::LZ4) decodeLz4Chunk(in, inSize, sizeof(T), sink);
  if (filter == H5FilterMsg::BITSHUFFLE) decodeBitshuffleChunk(in, inSize, sizeof(T), sink);
  for (size_t i = 0; i < count; ++i) {
    T value;
    std::memcpy(&value, elements.data() + i * sizeof(T), sizeof value);
    expected[i] = mask[i] != 0 ? mask[i] : frame_conversion::pixelValue(value);
  }
  if (frame != expected) std::abort();
}

// Decodes a chunk of either filter into a buffer of exactly the size it
// announces (at most MAX_DECODED), so that a write past it is caught; then,
// for elements of 1, 2 or 4 bytes, into host pixels.
inline void decode(uint16_t filter, const char* in, size_t inSize, size_t elementSize) {
  if (filter != H5FilterMsg::LZ4 && filter != H5FilterMsg::BITSHUFFLE) return;
  const uint64_t announced = decodedChunkSize(in, inSize);
  std::vector<char> out(std::min<uint64_t>(announced, MAX_DECODED));
  size_t capacity = out.size();
  if (filter == H5FilterMsg::LZ4) lz4Decode(in, inSize, out.data(), capacity);
  if (filter == H5FilterMsg::BITSHUFFLE) bshufUncompressLz4(in, inSize, out.data(), capacity, elementSize);
  if (elementSize != 1 && elementSize != 2 && elementSize != 4) return;
  if (announced == 0 || out.size() % elementSize != 0) return;
  if (elementSize == 1) decodeIntoFrame<uint8_t>(filter, in, inSize, out);
  if (elementSize == 2) decodeIntoFrame<uint16_t>(filter, in, inSize, out);
  if (elementSize == 4) decodeIntoFrame<int32_t>(filter, in, inSize, out);
}

// The decoder target's input: the first byte picks the filter (bit 0: LZ4 or
// bitshuffle), the second is the element size, the rest is the stored chunk.
inline uint16_t selectedFilter(uint8_t selector) { return (selector & 1) ? H5FilterMsg::BITSHUFFLE : H5FilterMsg::LZ4; }

inline void decodeInput(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const uint16_t filter = selectedFilter(data[0]);
  // The decoders read only the stored bytes: a copy of exactly that size lets
  // the sanitizer see a read past them.
  const std::vector<char> chunk(data + 2, data + size);
  try {
    decode(filter, chunk.data(), chunk.size(), data[1]);
  } catch (const std::exception&) {
  }
}

// The messages of a dataset's header, decoded as Dataset decodes them, and
// its stored bytes at the origin, through its chunk index when chunked.
inline void readDataset(const H5ObjectHeader& header, const char* image, size_t size) {
  std::vector<uint64_t> maxDims;
  size_t elementSize = 0;
  H5DataLayoutMsg layout;
  bool hasLayout = false;
  uint16_t filter = 0;
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const H5HeaderMessage message = header.headerMessage(i);
    message.object.pointer(0, message.size);
    if (message.type == 1) {
      const H5DataspaceMsg dataspace(message.object);
      for (int k = 0; k < dataspace.rank(); ++k) {
        maxDims.push_back(dataspace.maxDims() ? dataspace.maxDim(k) : dataspace.dim(k));
      }
    } else if (message.type == 3) {
      elementSize = H5DatatypeMsg(message.object).dataSize();
    } else if (message.type == 8) {
      layout = H5DataLayoutMsg(message.object);
      hasLayout = true;
    } else if (message.type == 11) {
      const H5FilterMsg pipeline(message.object);
      if (pipeline.nFilters() > 0) filter = pipeline.filterId(0);
    }
  }
  if (!hasLayout) return;
  if (layout.isVirtual()) {
    decodeVirtualMappings(H5GlobalHeap(layout.at(layout.globalHeapAddress())).object(layout.globalHeapIndex()));
    return;
  }
  const H5DataLayoutMsg::ConstDataPointer data =
      layout.isChunked() ? ChunkIndex::open(layout, elementSize, maxDims)->chunk({0, 0, 0}) : layout.getRawData();
  // The layout promises a range inside the file.
  if (data.size > size || data.address > size - data.size) std::abort();
  decode(filter, image + data.address, data.size, elementSize);
}

// The number of paths that resolved to an object header in the image.
inline int read(const uint8_t* data, size_t size) {
  const char* image = reinterpret_cast<const char*>(data);
  int resolved = 0;
  try {
    const FileReader reader(image, size);
    const PathResolver resolver(H5Superblock::find(reader));
    for (const char* path : PATHS) {
      try {
        const ResolvedPath result = resolver.resolve(H5Path(path));
        if (result.externalLink) continue;
        ++resolved;
        readDataset(result.objectHeader, image, size);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return resolved;
}

}  // namespace structures
