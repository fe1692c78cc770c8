#pragma once
// Reads a file image in place, without a file: the paths the plugin reads are
// resolved from the superblock, and for each object header reached the
// dataset messages are decoded and the stored bytes of the dataset, or of its
// chunk at the origin, are looked up and decoded (the mappings of a virtual
// dataset). The groups are walked as the NeXus groups are looked for (their
// members listed, each member's attributes looked up, compact or dense). Every failure is an
// exception that the layers above handle; anything else (a crash, a read
// outside the image, a hang) is a fault.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "codec/Decode.h"
#include "codec/FilterPipeline.h"
#include "data/ChunkIndex.h"
#include "hdf5/H5DataLayoutMsg.h"
#include "hdf5/H5DataspaceMsg.h"
#include "hdf5/H5DatatypeMsg.h"
#include "hdf5/H5FilterMsg.h"
#include "hdf5/H5GlobalHeap.h"
#include "hdf5/H5Superblock.h"
#include "hdf5/H5Value.h"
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
void decodeIntoFrame(const FilterPipeline& pipeline, const char* in, size_t inSize, const std::vector<char>& elements) {
  const size_t count = elements.size() / sizeof(T);
  std::vector<int8_t> mask(count);
  std::vector<int> frame(count), expected(count);
  for (size_t i = 0; i < count; i += 7) mask[i] = -2;
  frame_conversion::FrameSink<frame_conversion::Stored<T, false>> sink(frame.data(), mask.data());
  pipeline.decode(in, inSize, 0, elements.size(), sink);
  for (size_t i = 0; i < count; ++i) {
    T value;
    std::memcpy(&value, elements.data() + i * sizeof(T), sizeof value);
    expected[i] = mask[i] != 0 ? mask[i] : frame_conversion::pixelValue(value);
  }
  if (frame != expected) std::abort();
}

// Decodes a chunk through `pipeline` into a buffer of exactly the size it
// announces (`expected` where it announces none; at most MAX_DECODED), so
// that a write past it is caught; then, for elements of 1, 2 or 4 bytes,
// into host pixels.
inline void decode(const FilterPipeline& pipeline, const char* in, size_t inSize, size_t elementSize,
                   uint64_t expected = 0) {
  const uint64_t announced = pipeline.decodedSize(in, inSize, 0, expected);
  if (announced > MAX_DECODED || elementSize == 0 || announced % elementSize != 0) return;
  std::vector<char> out(announced);
  BufferSink sink(out.data(), elementSize);
  pipeline.decode(in, inSize, 0, out.size(), sink);
  if (announced == 0) return;
  if (pipeline.decodesInBlocks(0)) {
    // The middle third alone, as a reader of one frame of a chunk of several
    // decodes it: at least those elements, as the whole decoding gave them.
    const size_t elements = out.size() / elementSize;
    std::vector<char> part(out.size());
    BufferSink partSink(part.data(), elementSize);
    pipeline.decode(in, inSize, 0, out.size(), partSink, elements / 3, elements / 3 + 1);
    const long from = static_cast<long>(elements / 3 * elementSize);
    const long to = static_cast<long>(std::min(elements, elements / 3 * 2 + 1) * elementSize);
    if (!std::equal(part.begin() + from, part.begin() + to, out.begin() + from)) std::abort();
  }
  if (elementSize == 1) decodeIntoFrame<uint8_t>(pipeline, in, inSize, out);
  if (elementSize == 2) decodeIntoFrame<uint16_t>(pipeline, in, inSize, out);
  if (elementSize == 4) decodeIntoFrame<int32_t>(pipeline, in, inSize, out);
}

// The decoder target's input: the first byte picks the pipeline, the second
// is the element size, the rest is the stored chunk; for the pipelines of
// deflate, whose chunks do not announce their size, the chunk's element
// count comes first, 2 bytes little-endian. Bits 4 to 6 of the first byte
// pick bitshuffle with zstd (1) or without compression (2), zstd (3),
// deflate (4), shuffle and deflate (5), shuffle, deflate and Fletcher-32
// (6), Fletcher-32 alone (7); with 0, bit 0 picks LZ4 or bitshuffle with LZ4
// (the seeds of before), and bit 1 Blosc instead. With bit 7 set, the pipeline is the scale-offset
// filter of integers alone (its chunks do not announce their size either),
// bits 1 to 3 picking signed integers, big-endian ones and a fill value.
struct DecoderInput {
  std::vector<FilterPipeline::Filter> filters;
  size_t elementSize;
  uint64_t expected;  // the element count times the element size; 0 where the chunk announces its size
  // The decoders read only the stored bytes: a copy of exactly that size lets
  // the sanitizer see a read past them.
  std::vector<char> chunk;
};

// Nothing for an input too short to hold its selector bytes.
inline std::optional<DecoderInput> decoderInput(const uint8_t* data, size_t size) {
  if (size < 2) return std::nullopt;
  DecoderInput input;
  input.elementSize = data[1];
  const int elementSize = data[1];
  const FilterPipeline::Filter shuffle{FilterPipeline::SHUFFLE, "", {elementSize}};
  const FilterPipeline::Filter deflate{FilterPipeline::DEFLATE, "", {4}};
  const FilterPipeline::Filter fletcher{FilterPipeline::FLETCHER32, "", {}};
  auto bitshuffle = [elementSize](int compression) {
    return FilterPipeline::Filter{FilterPipeline::BITSHUFFLE, "", {0, 4, elementSize, 0, compression}};
  };
  const int kind = (data[0] >> 4) & 7;
  switch (kind) {
    case 1:
      input.filters = {bitshuffle(3)};
      break;
    case 2:
      input.filters = {bitshuffle(0)};
      break;
    case 3:
      input.filters = {{FilterPipeline::ZSTD, "", {3}}};
      break;
    case 4:
      input.filters = {deflate};
      break;
    case 5:
      input.filters = {shuffle, deflate};
      break;
    case 6:
      input.filters = {shuffle, deflate, fletcher};
      break;
    case 7:
      input.filters = {fletcher};
      break;
    default:
      input.filters = {(data[0] & 2)   ? FilterPipeline::Filter{32001, "", {2, 2, elementSize, 0, 5, 1, 1}}
                       : (data[0] & 1) ? bitshuffle(2)
                                       : FilterPipeline::Filter{FilterPipeline::LZ4, "", {0}}};
  }
  const bool scaleOffset = (data[0] & 0x80) != 0;
  if (scaleOffset) {
    input.filters = {{6, "", {2, 0, 0, 0, elementSize, data[0] >> 1 & 1, data[0] >> 2 & 1, data[0] >> 3 & 1, 0x5A5A}}};
  }
  const bool counted = scaleOffset || (kind >= 4 && kind <= 6);
  const size_t start = counted ? 4 : 2;
  if (size < start) return std::nullopt;
  input.expected = counted ? static_cast<uint64_t>(data[2] | data[3] << 8) * input.elementSize : 0;
  input.chunk.assign(data + start, data + size);
  return input;
}

inline void decodeInput(const uint8_t* data, size_t size) {
  const std::optional<DecoderInput> input = decoderInput(data, size);
  if (!input) return;
  try {
    decode(FilterPipeline(input->filters, input->elementSize), input->chunk.data(), input->chunk.size(),
           input->elementSize, input->expected);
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
  std::vector<FilterPipeline::Filter> filters;
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const H5HeaderMessage message = header.headerMessage(i);
    message.object.pointer(0, message.size);
    if (message.type == H5DataspaceMsg::TYPE) {
      const H5DataspaceMsg dataspace(message.object);
      for (int k = 0; k < dataspace.rank(); ++k) {
        maxDims.push_back(dataspace.maxDims() ? dataspace.maxDim(k) : dataspace.dim(k));
      }
    } else if (message.type == H5DatatypeMsg::TYPE) {
      elementSize = H5DatatypeMsg(message.object).dataSize();
    } else if (message.type == H5DataLayoutMsg::TYPE) {
      layout = H5DataLayoutMsg(message.object);
      hasLayout = true;
    } else if (message.type == H5FilterMsg::TYPE) {
      const H5FilterMsg pipeline(message.object);
      filters.clear();
      for (int f = 0; f < pipeline.nFilters(); ++f) {
        filters.push_back({pipeline.filterId(f), pipeline.filterName(f), pipeline.clientData(f)});
      }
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
  if (filters.empty()) return;
  // The chunk's size, for a deflate chunk, which does not announce it (past MAX_DECODED: not decoded).
  uint64_t expected = elementSize;
  for (uint64_t extent : layout.chunkShape()) {
    expected = extent != 0 && expected > MAX_DECODED / extent ? MAX_DECODED + 1 : expected * extent;
  }
  decode(FilterPipeline(filters, elementSize), image + data.address, data.size, elementSize, expected);
}

// The attributes a master's layout is read by, in compact or dense storage.
inline void readAttributes(const H5ObjectHeader& header) {
  for (const char* name : {"NX_class", "signal", "units"}) {
    try {
      h5value::attribute(header, name);
    } catch (const std::exception&) {
    }
  }
}

// The groups below `path` (to `depth` levels, at most `budget` objects in
// all) walked as the NeXus groups are found: members listed, their
// attributes read. Adds the objects reached to `reached`.
inline void walkGroups(const PathResolver& resolver, const std::string& path, int depth, int& budget, int& reached) {
  std::vector<std::string> names;
  try {
    names = resolver.memberNames(resolver.resolve(H5Path(path.empty() ? "/" : path)).objectHeader);
  } catch (const std::exception&) {
    return;
  }
  for (const std::string& name : names) {
    if (--budget < 0) return;
    try {
      const ResolvedPath member = resolver.resolve(H5Path(path + "/" + name));
      if (member.externalLink) continue;
      ++reached;
      readAttributes(member.objectHeader);
    } catch (const std::exception&) {
      continue;
    }
    if (depth > 1) walkGroups(resolver, path + "/" + name, depth - 1, budget, reached);
  }
}

// The number of paths that resolved to an object header in the image, and
// with `walked` of objects the walk of the groups reached.
inline int read(const uint8_t* data, size_t size, int* walked = nullptr) {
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
        readAttributes(result.objectHeader);
        readDataset(result.objectHeader, image, size);
      } catch (const std::exception&) {
      }
    }
    int budget = 64;
    int reached = 0;
    walkGroups(resolver, "", 4, budget, reached);
    if (walked) *walked = reached;
  } catch (const std::exception&) {
  }
  return resolved;
}

}  // namespace structures
