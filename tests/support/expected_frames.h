#pragma once
// What the host must receive for a collection the fixture writer made,
// worked out from the writer's raw frames.bin and mask.bin (in the machine's
// byte order, whatever the files hold) with the documented rules, not with
// the plugin's code:
//   - a pixel whose mask value has bit 0 set is -1, one with any of bits 1 to 4
//     set is -2 (bits 5 and above mean nothing to the host); in an NXmx
//     master (the manifest's mask_rules nxmx), any of bits 1 to 15;
//   - any other pixel is its stored value, except that an unsigned 8-bit or
//     16-bit value with all bits set, an unsigned 32-bit value with its
//     highest bit set and a signed value that is its type's minimum is -1
//     (the marks of a pixel without a valid count);
//   - a signed 64-bit value outside -2147483647 to 2147483647 is -1;
//   - a floating-point value is rounded to the nearest integer, halves to
//     even; one that is not a number, infinite or rounded outside
//     -2147483647 to 2147483647 is -1.

#include <cmath>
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
  const uint64_t rejecting = files.value("mask_rules") == "nxmx" ? 0xFFFE : 0x1E;
  std::vector<int> mask(bytes.size() / size);
  for (size_t i = 0; i < mask.size(); ++i) {
    const uint64_t v = storedBits(&bytes[i * size], size);
    mask[i] = (v & 1) ? -1 : (v & rejecting) ? -2 : 0;
  }
  return mask;
}

// The host's value of a pixel stored as `bytes`, of the writer's pixel type
// `type` (u8, ..., i32, f32, f64).
inline int hostPixel(const char* bytes, const std::string& type) {
  const size_t size = std::stoul(type.substr(1)) / 8;
  if (type[0] == 'f') {
    double value;
    if (size == 2) {
      uint16_t half;
      std::memcpy(&half, bytes, sizeof half);
      const int exponent = (half >> 10) & 0x1F, fraction = half & 0x3FF;
      value = exponent == 31 ? (fraction != 0 ? NAN : INFINITY)
                             : exponent == 0 ? std::ldexp(fraction, -24) : std::ldexp(1024 + fraction, exponent - 25);
      if (half & 0x8000) value = -value;
    } else if (size == 4) {
      float single;
      std::memcpy(&single, bytes, sizeof single);
      value = single;
    } else {
      std::memcpy(&value, bytes, sizeof value);
    }
    if (!std::isfinite(value)) return -1;
    const double rounded = std::nearbyint(value);  // to even, in the default rounding mode
    return std::fabs(rounded) > 2147483647.0 ? -1 : static_cast<int>(rounded);
  }
  const uint64_t bits = storedBits(bytes, size);
  const uint64_t highBit = 1ull << (8 * size - 1);
  if (type[0] == 'i') {
    if (size == 8) {
      const int64_t value = static_cast<int64_t>(bits);
      return value < -2147483647 || value > 2147483647 ? -1 : static_cast<int>(value);
    }
    if (bits == highBit) return -1;  // the minimum
    return static_cast<int>(static_cast<int64_t>(bits ^ highBit) - static_cast<int64_t>(highBit));
  }
  if (size == 4) return (bits & highBit) ? -1 : static_cast<int>(bits);
  return bits == highBit * 2 - 1 ? -1 : static_cast<int>(bits);
}

// Frame `frameNumber` (from 1) as the host must receive it.
inline std::vector<int> hostFrame(const fixture::Files& files, const std::vector<char>& frames,
                                  const std::vector<int>& mask, int frameNumber) {
  const size_t size = std::stoul(files.value("bytes_per_pixel"));
  const std::string type = files.value("pixel_type");
  const size_t pixels = mask.size();
  const char* stored = frames.data() + static_cast<size_t>(frameNumber - 1) * pixels * size;
  std::vector<int> frame(pixels);
  for (size_t i = 0; i < pixels; ++i) frame[i] = mask[i] != 0 ? mask[i] : hostPixel(stored + i * size, type);
  return frame;
}

}  // namespace expected
