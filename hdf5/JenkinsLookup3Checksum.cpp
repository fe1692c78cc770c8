/*
 * Hashes bytes through three 32-bit words: leading 12-byte blocks go through mix, the last 1 to 12
 * bytes through finalMix, and c is the result. The length enters the starting state, so inputs
 * differing only in trailing zero bytes start out different.
 */
#include "hdf5/JenkinsLookup3Checksum.h"

namespace {

// k must be 1 to 31; a shift by 32 is undefined.
uint32_t rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

void mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c; a ^= rot(c, 4);  c += b;
  b -= a; b ^= rot(a, 6);  a += c;
  c -= b; c ^= rot(b, 8);  b += a;
  a -= c; a ^= rot(c, 16); c += b;
  b -= a; b ^= rot(a, 19); a += c;
  c -= b; c ^= rot(b, 4);  b += a;
}

void finalMix(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b; c -= rot(b, 14);
  a ^= c; a -= rot(c, 11);
  b ^= a; b -= rot(a, 25);
  c ^= b; c -= rot(b, 16);
  a ^= c; a -= rot(c, 4);
  b ^= a; b -= rot(a, 14);
  c ^= b; c -= rot(b, 24);
}

// Up to four bytes as a little-endian word; missing bytes count as zero.
uint32_t word(const unsigned char* bytes, size_t count) {
  uint32_t value = 0;
  for (size_t i = 0; i < count && i < 4; ++i) value |= uint32_t{bytes[i]} << (8 * i);
  return value;
}

}  // namespace

uint32_t H5_checksum_lookup3(const void* key, size_t length, uint32_t initval) {
  const unsigned char* k = static_cast<const unsigned char*>(key);
  uint32_t a = 0xdeadbeef + static_cast<uint32_t>(length) + initval;
  uint32_t b = a;
  uint32_t c = a;
  // Strictly greater, so a closing full block is left for finalMix: 24 bytes take one round here.
  while (length > 12) {
    a += word(k, 4);
    b += word(k + 4, 4);
    c += word(k + 8, 4);
    mix(a, b, c);
    length -= 12;
    k += 12;
  }
  // The last 1 to 12 bytes; an empty input skips the final mix.
  if (length == 0) return c;
  // word stops at four bytes, so length is passed whole; of 7 bytes, a takes 4 and b takes 3.
  a += word(k, length);
  if (length > 4) b += word(k + 4, length - 4);
  if (length > 8) c += word(k + 8, length - 8);
  finalMix(a, b, c);
  return c;
}

uint32_t JenkinsLookup3Checksum(const std::string& text, uint32_t initval) {
  return H5_checksum_lookup3(text.data(), text.size(), initval);
}
