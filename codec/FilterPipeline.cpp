/*
 * Turns the list of filters applied to a dataset into at most one shuffle, one compression and one
 * checksum, and undoes them chunk by chunk. The constructor checks the order of the filters and
 * records the position of each, and steps() combines those positions with a chunk's filter mask to
 * tell which of them that chunk went through. Every query and decode() start from that answer.
 * Decoding runs backwards through the filters: the checksum is verified and cut off, the announced
 * size is compared with the expected one, the bytes are decompressed, and the byte planes are put
 * together last.
 */
#include "codec/FilterPipeline.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "codec/BitUntranspose.h"
#include "codec/ContextPool.h"
#include "util/Errors.h"

namespace {

constexpr size_t CHECKSUM_SIZE = 4;

// "32001 (blosc)": the id and the table's name, else the file's, if any.
std::string label(const FilterPipeline::Filter& filter) {
  const FilterRow* row = filterRow(filter.id);
  const std::string name = row != nullptr ? row->name : filter.name;
  return std::to_string(filter.id) + (name.empty() ? "" : " (" + name + ")");
}

// The decoded size a compression announces, refused when its stored bytes
// cannot reach it.
uint64_t bounded(uint64_t decoded, uint64_t stored, uint64_t ratio) {
  // Dividing, instead of multiplying `stored` by the ratio, cannot overflow on a huge announced
  // size. The quotient rounds down: with a ratio of 255 and 10 stored bytes, 2804 still passes and
  // 2805 is refused. The ratio must not be 0.
  if (decoded / ratio > stored) {
    throw Damaged("compressed chunk of " + std::to_string(stored) + " bytes cannot decode to " +
                  std::to_string(decoded) + " bytes");
  }
  return decoded;
}

uint64_t withoutChecksum(uint64_t inSize) {
  // Tested before the subtraction, which would wrap around to a huge unsigned size.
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
  // The checksum is stored little-endian, so the loop goes from its last byte to its first: 78 56
  // 34 12 gives 0x12345678.
  for (size_t i = CHECKSUM_SIZE; i-- > 0;) stored = stored << 8 | static_cast<unsigned char>(in[size + i]);
  const uint32_t computed = fletcher32(in, size);
  // HDF5 before 1.6.3 wrote the sums with their two bytes swapped on
  // little-endian machines; its readers take both.
  const uint32_t swapped = (computed & 0x00FF00FFu) << 8 | (computed >> 8 & 0x00FF00FFu);
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // Either byte order passes: for computed sums 0x11223344, a stored 0x22114433 is accepted as
  // well.
  if (stored != computed && stored != swapped) {
    throw Damaged("Fletcher-32 checksum mismatch: the chunk's " + std::to_string(size) + " bytes sum to " +
                  hex(computed) + ", its checksum is " + hex(stored));
  }
#endif
  return size;
}

}  // namespace

FilterPipeline::FilterPipeline(const std::vector<Filter>& applied, size_t elementSize) {
  params_.elementSize = elementSize;
  // The stage of each filter (shuffle, compression, checksum) comes after
  // that of the one before it.
  int stage = -1;
  for (size_t at = 0; at < applied.size(); ++at) {
    const Filter& filter = applied[at];
    const FilterRow* row = filterRow(filter.id);
    if (row == nullptr || row->stage == FilterStage::UNREAD) {
      throw Unsupported("filter " + label(filter) + " not supported");
    }
    // A copy, so that what settle() writes for a filter reaches params_ only if that filter is a
    // compression.
    FilterParams params = params_;
    params.clientData = filter.clientData;
    // settle() may swap the row for another one, depending on the client data, so the stage and
    // the decoding functions must be read from `row` after this point.
    if (row->settle != nullptr) row = row->settle(filter.clientData, elementSize, params);
    int filterStage = static_cast<int>(row->stage);
    switch (row->stage) {
      case FilterStage::SHUFFLE:
        shuffleAt_ = static_cast<int>(at);
        break;
      case FilterStage::COMPRESSION:
        // A compression in blocks hands out blocks of elements: nothing to
        // put a shuffle's byte planes together from.
        if (row->decodesInBlocks && shuffleAt_ >= 0) filterStage = static_cast<int>(FilterStage::SHUFFLE);
        compression_ = row;
        params_ = params;
        break;
      case FilterStage::CHECKSUM:
        checksumAt_ = static_cast<int>(at);
        break;
      case FilterStage::UNREAD:
        break;
    }
    // Equal stages are refused too. That rules out two filters of one stage, and also a
    // compression in blocks after a shuffle, whose stage was lowered to the shuffle's above. The
    // message's `at - 1` relies on the first filter passing, that is on stage values from 0 up.
    if (filterStage <= stage) {
      throw Unsupported("filter " + label(filter) + " after filter " + label(applied[at - 1]) + " not supported");
    }
    if (row->stage == FilterStage::COMPRESSION) compressionAt_ = static_cast<int>(at);
    stage = filterStage;
  }
}

// Bit `at` of the mask, when set, says that the filter at that position was skipped for this
// chunk. With shuffle, deflate and checksum at 0, 1 and 2, a mask of 2 leaves the shuffle and the
// checksum. A position below 0 means that the pipeline has no such filter.
FilterPipeline::Steps FilterPipeline::steps(uint32_t filterMask) const {
  auto applies = [filterMask](int at) { return at >= 0 && (filterMask >> at & 1) == 0; };
  // A shuffle of 1-byte elements leaves them as they are.
  return {applies(shuffleAt_) && params_.elementSize > 1, applies(compressionAt_) ? compression_ : nullptr,
          applies(checksumAt_)};
}

bool FilterPipeline::filters(uint32_t filterMask) const {
  const Steps chunk = steps(filterMask);
  return chunk.shuffle || chunk.compression != nullptr || chunk.checksum;
}

// `inSize` must already exclude the checksum. `head` needs to hold no more than the first
// HEAD_SIZE of these bytes, so a size can be checked before the rest of the chunk is at hand.
uint64_t FilterPipeline::announcedSize(const FilterRow* compression, const char* head, uint64_t inSize,
                                       uint64_t expected) const {
  if (compression == nullptr) return inSize;
  const size_t headSize = static_cast<size_t>(std::min<uint64_t>(inSize, HEAD_SIZE));
  return bounded(compression->announcedSize(head, headSize, inSize, expected), inSize, compression->ratioBound);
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
  if (!chunk.shuffle && chunk.compression == nullptr && !chunk.checksum) {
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

// A shuffle rules this out, since each element then has its bytes spread over all the planes.
bool FilterPipeline::decodesInBlocks(uint32_t filterMask) const {
  const Steps chunk = steps(filterMask);
  return !chunk.shuffle && chunk.compression != nullptr && chunk.compression->decodesInBlocks;
}

void FilterPipeline::findBlocks(const char* in, size_t inSize, uint32_t filterMask, const size_t* elements, size_t n,
                                BlockStart* starts) const {
  const Steps chunk = steps(filterMask);
  const bool framed = !chunk.shuffle && chunk.compression != nullptr && chunk.compression->findBlocks != nullptr;
  // A chunk too short for its checksum is not reported here; decode() throws Damaged for it.
  if (!framed || (chunk.checksum && inSize < CHECKSUM_SIZE)) {
    std::fill(starts, starts + n, BlockStart{0, 0});
    return;
  }
  // The checksum behind the blocks is not theirs; decode() verifies it.
  chunk.compression->findBlocks(in, chunk.checksum ? inSize - CHECKSUM_SIZE : inSize, params_.elementSize, elements,
                                n, starts);
}

// Returns 0 when the chunk cannot be decoded block by block.
size_t FilterPipeline::blockElements(const char* in, size_t inSize, uint32_t filterMask,
                                     size_t chunkElements) const {
  const Steps chunk = steps(filterMask);
  if (chunk.shuffle || chunk.compression == nullptr || !chunk.compression->decodesInBlocks) return 0;
  uint64_t block = params_.blockElements;
  if (chunk.compression->findBlocks != nullptr) {
    // Blocks framed by their sizes follow a header of the decoded size (8
    // bytes) and the block size in bytes (4), big-endian.
    constexpr size_t HEADER = 12;
    if (inSize < HEADER) {
      throw Damaged("compressed chunk of " + std::to_string(inSize) + " bytes is shorter than its header");
    }
    block = 0;
    // Bytes 8 to 11 hold the block size: 00 00 20 00 is 8192 bytes, which makes 2048 elements of 4
    // bytes.
    for (size_t i = 8; i < HEADER; ++i) block = block << 8 | static_cast<unsigned char>(in[i]);
    block /= params_.elementSize;
  }
  // Reached with 0 when the parameters or the header leave the block size open, or when the
  // header's size is less than one element.
  if (block == 0) block = bitshuffleDefaultBlockElements(params_.elementSize);
  // A chunk of 1000 elements with blocks of 2048 counts as one block of 1000.
  return static_cast<size_t>(std::min<uint64_t>(block, chunkElements));
}

void FilterPipeline::decompress(const FilterRow* compression, const char* in, size_t inSize, size_t elements,
                                ElementSink& sink, size_t from, size_t count, const BlockStart* start) const {
  // Without compression the stored bytes go to the sink where they lie, and the whole chunk is
  // handed over whatever `from` and `count` say.
  if (compression == nullptr) return sink.put(0, elements, in);
  compression->decode(params_, in, inSize, elements, sink, from, count, start);
}

void FilterPipeline::decode(const char* in, size_t inSize, uint32_t filterMask, size_t chunkBytes,
                            ElementSink& sink, size_t from, size_t count, const BlockStart* start) const {
  // A read of nothing (elements of 0 bytes, or none) hands over nothing.
  if (chunkBytes == 0) return;
  const Steps chunk = steps(filterMask);
  // Has to precede the size check: an uncompressed chunk of 4096 bytes is stored as 4100 with its
  // checksum. From here on `inSize` counts the payload alone.
  if (chunk.checksum) inSize = verified(in, inSize);
  // For uncompressed chunks this also guarantees that `in` holds all the bytes that put() or
  // decodeShuffledChunk() is told to read.
  checkAnnouncedSize(chunk, in, inSize, chunkBytes);
  const size_t elements = chunkBytes / params_.elementSize;
  if (!chunk.shuffle) return decompress(chunk.compression, in, inSize, elements, sink, from, count, start);
  if (chunk.compression == nullptr) return decodeShuffledChunk(in, elements, params_.elementSize, sink);
  // The byte planes, decompressed into a buffer of the chunk's decoded size.
  const BufferPool::Lease planes(decodeBuffers(), chunkBytes);
  BufferSink planesSink(planes.data(), params_.elementSize);
  // The range is the whole chunk, without a start, because even one element needs a byte from
  // every plane. The sink therefore gets all elements here, not just those asked for.
  decompress(chunk.compression, in, inSize, elements, planesSink, 0, SIZE_MAX, nullptr);
  decodeShuffledChunk(planes.data(), elements, params_.elementSize, sink);
}
