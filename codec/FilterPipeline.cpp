#include "codec/FilterPipeline.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "codec/BitUntranspose.h"
#include "codec/ContextPool.h"
#include "util/Errors.h"

namespace {

// The most a stored byte of each compression can decode to. An LZ4 sequence
// of at least 1 byte copies at most 255 more; a deflate code pair of at
// least 2 bits copies at most 258 bytes; a zstd block of at least 4 bytes
// (an RLE block) holds at most 128 KiB.
constexpr uint64_t LZ4_RATIO = 256;
constexpr uint64_t DEFLATE_RATIO = 1032;
constexpr uint64_t ZSTD_RATIO = 32768;

constexpr size_t CHECKSUM_SIZE = 4;

// The client data values of the bitshuffle filter: its version (2), the
// element size, the block size in elements (0: the default), the compression.
constexpr size_t BITSHUFFLE_ELEMENT_SIZE = 2;
constexpr size_t BITSHUFFLE_BLOCK_SIZE = 3;
constexpr size_t BITSHUFFLE_COMPRESSION = 4;
constexpr int BITSHUFFLE_NONE = 0;
constexpr int BITSHUFFLE_LZ4 = 2;
constexpr int BITSHUFFLE_ZSTD = 3;

struct KnownFilter {
  uint16_t id;
  const char* name;
};

// The filters HDF5 defines and the best known of those registered with it.
constexpr KnownFilter KNOWN_FILTERS[] = {
    {1, "deflate"},      {2, "shuffle"},   {3, "fletcher32"}, {4, "szip"},        {5, "nbit"},
    {6, "scaleoffset"},  {305, "lzo"},     {307, "bzip2"},    {32000, "lzf"},     {32001, "blosc"},
    {32002, "mafisc"},   {32003, "snappy"}, {32004, "lz4"},   {32008, "bitshuffle"}, {32013, "zfp"},
    {32014, "fpzip"},    {32015, "zstd"},  {32017, "sz"},     {32019, "jpeg"},    {32024, "sz3"},
    {32026, "blosc2"},
};

// "32001 (blosc)": the id and the table's name, else the file's, if any.
std::string label(const FilterPipeline::Filter& filter) {
  std::string name = FilterPipeline::knownName(filter.id);
  if (name.empty()) name = filter.name;
  return std::to_string(filter.id) + (name.empty() ? "" : " (" + name + ")");
}

// The decoded size a compression announces, refused when its stored bytes
// cannot reach it.
uint64_t bounded(uint64_t decoded, uint64_t stored, uint64_t ratio) {
  if (decoded / ratio > stored) {
    throw Damaged("compressed chunk of " + std::to_string(stored) + " bytes cannot decode to " +
                  std::to_string(decoded) + " bytes");
  }
  return decoded;
}

uint64_t withoutChecksum(uint64_t inSize) {
  if (inSize < CHECKSUM_SIZE) {
    throw Damaged("chunk of " + std::to_string(inSize) + " bytes is shorter than its Fletcher-32 checksum");
  }
  return inSize - CHECKSUM_SIZE;
}

std::string hex(uint32_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << std::setw(8) << std::setfill('0') << value;
  return text.str();
}

// The size of the stored bytes before their checksum, once it matches them.
size_t verified(const char* in, size_t inSize) {
  const size_t size = static_cast<size_t>(withoutChecksum(inSize));
  uint32_t stored = 0;
  for (size_t i = CHECKSUM_SIZE; i-- > 0;) stored = stored << 8 | static_cast<unsigned char>(in[size + i]);
  const uint32_t computed = fletcher32(in, size);
  // HDF5 before 1.6.3 wrote the sums with their two bytes swapped on
  // little-endian machines; its readers take both.
  const uint32_t swapped = (computed & 0x00FF00FFu) << 8 | (computed >> 8 & 0x00FF00FFu);
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  if (stored != computed && stored != swapped) {
    throw Damaged("Fletcher-32 checksum mismatch: the chunk's " + std::to_string(size) + " bytes sum to " +
                  hex(computed) + ", its checksum is " + hex(stored));
  }
#endif
  return size;
}

}  // namespace

std::string FilterPipeline::knownName(uint16_t id) {
  for (const KnownFilter& filter : KNOWN_FILTERS) {
    if (filter.id == id) return filter.name;
  }
  return "";
}

FilterPipeline::FilterPipeline(const std::vector<Filter>& applied, size_t elementSize) : elementSize_(elementSize) {
  // The stage of each filter (shuffle, compression, checksum) comes after
  // that of the one before it.
  int stage = -1;
  for (size_t at = 0; at < applied.size(); ++at) {
    const Filter& filter = applied[at];
    const std::vector<int>& values = filter.clientData;
    int filterStage;
    switch (filter.id) {
      case SHUFFLE:
        filterStage = 0;
        shuffleAt_ = static_cast<int>(at);
        if (values.empty() || static_cast<size_t>(values[0]) != elementSize) {
          throw Unsupported("shuffle filter of " + (values.empty() ? "no" : std::to_string(values[0])) +
                            "-byte elements in a dataset of " + std::to_string(elementSize) + "-byte elements");
        }
        break;
      case DEFLATE:
      case ZSTD:
      case LZ4:
        filterStage = 1;
        compression_ = filter.id == DEFLATE ? Compression::DEFLATE
                       : filter.id == ZSTD  ? Compression::ZSTD
                                            : Compression::LZ4;
        break;
      case BITSHUFFLE: {
        filterStage = shuffleAt_ >= 0 ? 0 : 1;  // nothing to undo a shuffle from
        if (values.size() <= BITSHUFFLE_ELEMENT_SIZE) {
          throw Unsupported("bitshuffle filter with " + std::to_string(values.size()) +
                            " client data values: the element size is missing");
        }
        if (static_cast<size_t>(values[BITSHUFFLE_ELEMENT_SIZE]) != elementSize) {
          // The filter writes the datatype's size; elements of another size
          // would not be the dataset's elements.
          throw Unsupported("bitshuffle filter with elements of " + std::to_string(values[BITSHUFFLE_ELEMENT_SIZE]) +
                            " bytes in a dataset of " + std::to_string(elementSize) + "-byte elements");
        }
        // Without a compression value the filter leaves the blocks uncompressed.
        const int compression = values.size() > BITSHUFFLE_COMPRESSION ? values[BITSHUFFLE_COMPRESSION] : 0;
        if (compression == BITSHUFFLE_NONE) {
          compression_ = Compression::BITSHUFFLE_RAW;
          if (values.size() > BITSHUFFLE_BLOCK_SIZE) {
            bitshuffleBlockElements_ = static_cast<unsigned>(values[BITSHUFFLE_BLOCK_SIZE]);
          }
        } else if (compression == BITSHUFFLE_LZ4) {
          compression_ = Compression::BITSHUFFLE_LZ4;
        } else if (compression == BITSHUFFLE_ZSTD) {
          compression_ = Compression::BITSHUFFLE_ZSTD;
        } else {
          throw Unsupported("bitshuffle filter with compression " + std::to_string(compression) + " not supported");
        }
        break;
      }
      case FLETCHER32:
        filterStage = 2;
        checksumAt_ = static_cast<int>(at);
        break;
      default:
        throw Unsupported("filter " + label(filter) + " not supported");
    }
    if (filterStage <= stage) {
      throw Unsupported("filter " + label(filter) + " after filter " + label(applied[at - 1]) + " not supported");
    }
    if (filterStage == 1) compressionAt_ = static_cast<int>(at);
    stage = filterStage;
  }
}

FilterPipeline::Steps FilterPipeline::steps(uint32_t filterMask) const {
  auto applies = [filterMask](int at) { return at >= 0 && (filterMask >> at & 1) == 0; };
  // A shuffle of 1-byte elements leaves them as they are.
  return {applies(shuffleAt_) && elementSize_ > 1, applies(compressionAt_) ? compression_ : Compression::NONE,
          applies(checksumAt_)};
}

bool FilterPipeline::filters(uint32_t filterMask) const {
  const Steps chunk = steps(filterMask);
  return chunk.shuffle || chunk.compression != Compression::NONE || chunk.checksum;
}

uint64_t FilterPipeline::announcedSize(Compression compression, const char* head, uint64_t inSize,
                                       uint64_t expected) const {
  const size_t headSize = static_cast<size_t>(std::min<uint64_t>(inSize, HEAD_SIZE));
  switch (compression) {
    case Compression::NONE:
    case Compression::BITSHUFFLE_RAW:
      return inSize;
    case Compression::DEFLATE:
      return bounded(expected, inSize, DEFLATE_RATIO);
    case Compression::ZSTD:
      return bounded(zstdContentSize(head, headSize), inSize, ZSTD_RATIO);
    case Compression::LZ4:
    case Compression::BITSHUFFLE_LZ4:
      return bounded(decodedChunkSize(head, headSize), inSize, LZ4_RATIO);
    case Compression::BITSHUFFLE_ZSTD:
      return bounded(decodedChunkSize(head, headSize), inSize, ZSTD_RATIO);
  }
  return inSize;
}

uint64_t FilterPipeline::decodedSize(const char* head, uint64_t storedSize, uint32_t filterMask,
                                     uint64_t expected) const {
  const Steps chunk = steps(filterMask);
  return announcedSize(chunk.compression, head, chunk.checksum ? withoutChecksum(storedSize) : storedSize, expected);
}

void FilterPipeline::checkAnnouncedSize(const Steps& chunk, const char* head, uint64_t inSize,
                                        size_t chunkBytes) const {
  const uint64_t decoded = announcedSize(chunk.compression, head, inSize, chunkBytes);
  if (decoded == chunkBytes) return;
  if (!chunk.shuffle && chunk.compression == Compression::NONE && !chunk.checksum) {
    throw Damaged("cannot read " + std::to_string(chunkBytes) + " bytes from a dataset of size " +
                  std::to_string(inSize));
  }
  throw Damaged("chunk decodes to " + std::to_string(decoded) + " bytes, " + std::to_string(chunkBytes) +
                " bytes expected");
}

void FilterPipeline::checkSize(const char* head, uint64_t storedSize, uint32_t filterMask, size_t chunkBytes) const {
  const Steps chunk = steps(filterMask);
  checkAnnouncedSize(chunk, head, chunk.checksum ? withoutChecksum(storedSize) : storedSize, chunkBytes);
}

bool FilterPipeline::decodesInBlocks(uint32_t filterMask) const {
  const Steps chunk = steps(filterMask);
  return !chunk.shuffle && (chunk.compression == Compression::BITSHUFFLE_RAW ||
                            chunk.compression == Compression::BITSHUFFLE_LZ4 ||
                            chunk.compression == Compression::BITSHUFFLE_ZSTD);
}

void FilterPipeline::findBlocks(const char* in, size_t inSize, uint32_t filterMask, const size_t* elements, size_t n,
                                BlockStart* starts) const {
  const Steps chunk = steps(filterMask);
  const bool framed = !chunk.shuffle && (chunk.compression == Compression::BITSHUFFLE_LZ4 ||
                                         chunk.compression == Compression::BITSHUFFLE_ZSTD);
  if (!framed || (chunk.checksum && inSize < CHECKSUM_SIZE)) {
    std::fill(starts, starts + n, BlockStart{0, 0});
    return;
  }
  // The checksum behind the blocks is not theirs; decode() verifies it.
  findBitshuffleBlocks(in, chunk.checksum ? inSize - CHECKSUM_SIZE : inSize, elementSize_, elements, n, starts);
}

size_t FilterPipeline::blockElements(const char* in, size_t inSize, uint32_t filterMask,
                                     size_t chunkElements) const {
  if (!decodesInBlocks(filterMask)) return 0;
  uint64_t block = bitshuffleBlockElements_;
  if (steps(filterMask).compression != Compression::BITSHUFFLE_RAW) {
    constexpr size_t HEADER = 12;  // the decoded size (8 bytes), then the block size in bytes (4)
    if (inSize < HEADER) throw Damaged("compressed chunk of " + std::to_string(inSize) + " bytes is shorter than its header");
    block = 0;
    for (size_t i = 8; i < HEADER; ++i) block = block << 8 | static_cast<unsigned char>(in[i]);
    block /= elementSize_;
  }
  if (block == 0) block = bitshuffleDefaultBlockElements(elementSize_);
  return static_cast<size_t>(std::min<uint64_t>(block, chunkElements));
}

void FilterPipeline::decompress(Compression compression, const char* in, size_t inSize, size_t elements,
                                ElementSink& sink, size_t from, size_t count, const BlockStart* start) const {
  switch (compression) {
    case Compression::NONE:
      return sink.put(0, elements, in);
    case Compression::DEFLATE:
      return decodeDeflateChunk(in, inSize, elementSize_, elements, sink);
    case Compression::ZSTD:
      return decodeZstdChunk(in, inSize, elementSize_, sink);
    case Compression::LZ4:
      return decodeLz4Chunk(in, inSize, elementSize_, sink);
    case Compression::BITSHUFFLE_RAW:
      return decodeBitshuffleRawChunkPart(in, inSize, elementSize_, bitshuffleBlockElements_, sink, from, count);
    case Compression::BITSHUFFLE_LZ4:
      return decodeBitshuffleChunkPart(in, inSize, elementSize_, sink, from, count, start);
    case Compression::BITSHUFFLE_ZSTD:
      return decodeBitshuffleZstdChunkPart(in, inSize, elementSize_, sink, from, count, start);
  }
}

void FilterPipeline::decode(const char* in, size_t inSize, uint32_t filterMask, size_t chunkBytes,
                            ElementSink& sink, size_t from, size_t count, const BlockStart* start) const {
  // A read of nothing (elements of 0 bytes, or none) hands over nothing.
  if (chunkBytes == 0) return;
  const Steps chunk = steps(filterMask);
  if (chunk.checksum) inSize = verified(in, inSize);
  checkAnnouncedSize(chunk, in, inSize, chunkBytes);
  const size_t elements = chunkBytes / elementSize_;
  if (!chunk.shuffle) return decompress(chunk.compression, in, inSize, elements, sink, from, count, start);
  if (chunk.compression == Compression::NONE) return decodeShuffledChunk(in, elements, elementSize_, sink);
  // The byte planes, decompressed into a buffer of the chunk's decoded size.
  const BufferPool::Lease planes(decodeBuffers(), chunkBytes);
  BufferSink planesSink(planes.data(), elementSize_);
  decompress(chunk.compression, in, inSize, elements, planesSink, 0, SIZE_MAX, nullptr);
  decodeShuffledChunk(planes.data(), elements, elementSize_, sink);
}
