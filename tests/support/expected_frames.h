#pragma once
// What the host must receive for a collection the fixture writer made,
// worked out from the writer's raw frames.bin and mask.bin with the
// detector's rules, not with the plugin's code:
//   - a pixel whose mask value has bit 0 set is -1, one with any of bits 1 to 4
//     set is -2 (bits 5 and above mean nothing to the host);
//   - any other pixel is its stored value, except that an 8-bit or 16-bit
//     value with all bits set, and a 32-bit value with its highest bit set, is
//     -1 (the detector's marks for a pixel without a valid count).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace expected {

inline uint64_t storedBits(const char* bytes, size_t size) {
  uint64_t bits = 0;
  std::memcpy(&bits, bytes, size);  // little-endian machine, like the files
  return bits;
}

// The mask as the host sees it, one value per pixel.
inline std::vector<int> hostMask(const fixture::Files& files) {
  const size_t size = std::stoul(files.value("mask_bytes"));
  const std::vector<char> bytes = files.bytes("mask.bin");
  std::vector<int> mask(bytes.size() / size);
  for (size_t i = 0; i < mask.size(); ++i) {
    const uint64_t v = storedBits(&bytes[i * size], size);
    mask[i] = (v & 1) ? -1 : (v & 0x1E) ? -2 : 0;
  }
  return mask;
}

inline int hostPixel(uint64_t stored, size_t size) {
  const uint64_t allOnes = size >= 8 ? ~0ull : (1ull << (8 * size)) - 1;
  if (size == 4) return (stored & 0x80000000u) ? -1 : static_cast<int>(stored);
  return stored == allOnes ? -1 : static_cast<int>(stored);
}

// Frame `frameNumber` (from 1) as the host must receive it.
inline std::vector<int> hostFrame(const fixture::Files& files, const std::vector<char>& frames,
                                  const std::vector<int>& mask, int frameNumber) {
  const size_t size = std::stoul(files.value("bytes_per_pixel"));
  const size_t pixels = mask.size();
  const char* stored = frames.data() + static_cast<size_t>(frameNumber - 1) * pixels * size;
  std::vector<int> frame(pixels);
  for (size_t i = 0; i < pixels; ++i)
    frame[i] = mask[i] != 0 ? mask[i] : hostPixel(storedBits(stored + i * size, size), size);
  return frame;
}

}  // namespace expected
