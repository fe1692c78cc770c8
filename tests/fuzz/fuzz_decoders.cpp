// The chunk decoders on raw bytes: a selector of the filter and the element
// size, then a stored chunk (structures::decodeInput). The same input, taken
// as elements, is then what the bitshuffle library's encoder writes a chunk
// of: the decoder must give the elements back as the library's decoder does,
// and every version of the bit untransposition must treat the input, taken
// as a transposed block, as the library's does.

#include <cstring>

#include "codec/BitUntranspose.h"
#include "fuzz/structures_driver.h"
#include "support/buffer_decoders.h"

extern "C" int64_t bshuf_untrans_bit_elem(const void* in, void* out, size_t size, size_t elem_size);
extern "C" int64_t bshuf_compress_lz4(const void* in, void* out, size_t size, size_t elem_size, size_t block_size);
extern "C" size_t bshuf_compress_lz4_bound(size_t size, size_t elem_size, size_t block_size);
extern "C" int64_t bshuf_decompress_lz4(const void* in, void* out, size_t size, size_t elem_size, size_t block_size);

namespace {

// The first byte picks the block size (bits 1 to 3: the default or 8 to 4096
// elements), the second the element size (1 to 32 bytes); the rest is the
// elements.
void compareWithLibrary(const uint8_t* data, size_t size) {
  if (size < 2) return;
  constexpr size_t BLOCKS[] = {0, 8, 16, 64, 128, 256, 1024, 4096};
  const size_t blockElements = BLOCKS[(data[0] >> 1) & 7];
  const size_t elementSize = data[1] % 32 + 1;
  const size_t elements = (size - 2) / elementSize;
  const std::vector<char> input(data + 2, data + 2 + elements * elementSize);

  const size_t transposed = elements / 8 * 8;
  std::vector<char> expected(transposed * elementSize);
  if (bshuf_untrans_bit_elem(input.data(), expected.data(), transposed, elementSize) < 0) std::abort();
  for (const UntransposeVariant& variant : untransposeVariants()) {
    std::vector<char> ours(expected.size());
    variant.run(input.data(), ours.data(), transposed, elementSize);
    if (ours != expected) std::abort();
  }

  // The chunk as the filter stores it: decoded size, block size in bytes (0
  // for the default), the library's blocks.
  const size_t libraryBlock = blockElements != 0 ? blockElements : bitshuffleDefaultBlockElements(elementSize);
  std::vector<char> chunk(12 + bshuf_compress_lz4_bound(elements, elementSize, libraryBlock));
  const uint64_t decodedSize = input.size();
  const uint64_t blockBytes = blockElements * elementSize;
  for (int i = 0; i < 8; ++i) chunk[i] = static_cast<char>(decodedSize >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) chunk[8 + i] = static_cast<char>(blockBytes >> (24 - 8 * i));
  const int64_t written = bshuf_compress_lz4(input.data(), chunk.data() + 12, elements, elementSize, libraryBlock);
  if (written < 0) std::abort();
  chunk.resize(12 + static_cast<size_t>(written));
  std::vector<char> library(input.size());
  if (bshuf_decompress_lz4(chunk.data() + 12, library.data(), elements, elementSize, libraryBlock) != written) {
    std::abort();
  }
  std::vector<char> ours(input.size());
  size_t capacity = ours.size();
  bshufUncompressLz4(chunk.data(), chunk.size(), ours.data(), capacity, elementSize);
  if (capacity != input.size() || ours != input || ours != library) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  structures::decodeInput(data, size);
  compareWithLibrary(data, size);
  return 0;
}
