// The filters the HDF5 format defines itself: deflate (1), the byte shuffle
// (2) and the Fletcher-32 checksum (3), their decoders and their rows.

#include <libdeflate.h>

#include <algorithm>
#include <string>

#include "codec/ContextPool.h"
#include "codec/Decode.h"
#include "codec/FilterRows.h"
#include "util/Errors.h"

namespace {

// A libdeflate decompressor (a few KiB of tables), kept for the next chunk.
using Inflater = LibraryContext<libdeflate_decompressor, libdeflate_alloc_decompressor, libdeflate_free_decompressor>;

ContextPool<Inflater>& inflaters() {
  static ContextPool<Inflater> pool;
  return pool;
}

// The byte planes of elements `first` to `first + count - 1`, put together
// into `out`: byte b of element i is byte i of plane b. The element size is
// E, or `elementSize` when E is 0.
template <size_t E>
void unshuffle(const unsigned char* planes, size_t elements, size_t elementSize, size_t first, size_t count,
               unsigned char* out) {
  const size_t size = E != 0 ? E : elementSize;
  for (size_t i = 0; i < count; ++i) {
    for (size_t b = 0; b < size; ++b) out[i * size + b] = planes[b * elements + first + i];
  }
}

void unshuffle(const unsigned char* planes, size_t elements, size_t elementSize, size_t first, size_t count,
               unsigned char* out) {
  switch (elementSize) {
    case 2:
      return unshuffle<2>(planes, elements, 2, first, count, out);
    case 4:
      return unshuffle<4>(planes, elements, 4, first, count, out);
    default:
      return unshuffle<0>(planes, elements, elementSize, first, count, out);
  }
}

}  // namespace

void inflateZlibStream(const char* in, size_t inSize, char* out, size_t size) {
  switch (libdeflate_zlib_decompress(inflaters().take()->object, in, inSize, out, size, nullptr)) {
    case LIBDEFLATE_SUCCESS:
      return;
    case LIBDEFLATE_SHORT_OUTPUT:
      throw Damaged("deflate stream ends before the chunk's " + std::to_string(size) + " bytes");
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      throw Damaged("deflate stream decodes to more than the chunk's " + std::to_string(size) + " bytes");
    default:
      throw Damaged("deflate stream of " + std::to_string(inSize) + " bytes is corrupt or cut short");
  }
}

void decodeDeflateChunk(const char* in, size_t inSize, size_t elementSize, size_t elements, ElementSink& sink) {
  if (elements == 0) return;
  // The whole chunk in one run, inflated into the sink's room.
  char* room = sink.place(0, elements);
  inflateZlibStream(in, inSize, room, elements * elementSize);
  sink.put(0, elements, room);
}

void decodeShuffledChunk(const char* planes, size_t elements, size_t elementSize, ElementSink& sink) {
  // Runs of 8 KiB, which the sink can keep in its scratch block.
  const size_t runElements = std::max<size_t>(8192 / elementSize, 1);
  for (size_t first = 0; first < elements; first += runElements) {
    const size_t count = std::min(runElements, elements - first);
    char* room = sink.place(first, count);
    unshuffle(reinterpret_cast<const unsigned char*>(planes), elements, elementSize, first, count,
              reinterpret_cast<unsigned char*>(room));
    sink.put(first, count, room);
  }
}

uint32_t fletcher32(const char* data, size_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  uint32_t sum1 = 0;
  uint32_t sum2 = 0;
  // Both sums are folded every 360 words, before they can overflow.
  for (size_t words = size / 2; words != 0;) {
    const size_t run = std::min<size_t>(words, 360);
    words -= run;
    for (size_t i = 0; i < run; ++i, bytes += 2) {
      sum1 += static_cast<uint32_t>(bytes[0]) << 8 | bytes[1];
      sum2 += sum1;
    }
    sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
    sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
  }
  if (size % 2 != 0) {
    sum1 += static_cast<uint32_t>(*bytes) << 8;
    sum2 += sum1;
    sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
    sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
  }
  sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
  sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
  return sum2 << 16 | sum1;
}

// --- the rows of the filters above (codec/FilterRows.h) ------------------------

namespace {

// The most a stored byte of deflate can decode to: a code pair of at least 2
// bits copies at most 258 bytes.
constexpr uint64_t DEFLATE_RATIO = 1032;

// Only decoding tells a zlib stream's decoded size.
uint64_t expectedSize(const char*, size_t, uint64_t, uint64_t expected) { return expected; }

void inflate(const FilterParams& params, const char* in, size_t inSize, size_t elements, ElementSink& sink, size_t,
             size_t, const BlockStart*) {
  decodeDeflateChunk(in, inSize, params.elementSize, elements, sink);
}

const FilterRow* settleShuffle(const std::vector<int>& values, size_t elementSize, FilterParams&) {
  if (values.empty() || static_cast<size_t>(values[0]) != elementSize) {
    throw Unsupported("shuffle filter of " + (values.empty() ? "no" : std::to_string(values[0])) +
                      "-byte elements in a dataset of " + std::to_string(elementSize) + "-byte elements");
  }
  return &SHUFFLE_ROW;
}

}  // namespace

const FilterRow DEFLATE_ROW{1, "deflate", "deflate", FilterStage::COMPRESSION, nullptr, DEFLATE_RATIO, expectedSize,
                            inflate, false, nullptr};
const FilterRow SHUFFLE_ROW{2, "shuffle", "shuffle", FilterStage::SHUFFLE, settleShuffle, 0, nullptr, nullptr, false,
                            nullptr};
const FilterRow FLETCHER32_ROW{3, "fletcher32", "fletcher32", FilterStage::CHECKSUM, nullptr, 0, nullptr, nullptr,
                               false, nullptr};
