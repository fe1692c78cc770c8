#pragma once
// The parts every version of bitUntranspose shares (see BitUntranspose.h).
//
// A block is worked through in tiles of up to TILE_GROUPS groups of 8
// elements. For each byte k of the elements, a version's plane function
// transposes the tile's 8 x 8 bit matrices of rows 8 k .. 8 k + 7 into byte k
// of every element of the tile, kept together as a byte plane; the planes are
// then interleaved into whole elements. One-byte elements need no interleave:
// the plane is the output.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace untranspose {

constexpr size_t TILE_GROUPS = 32;
// Element sizes up to this go through a tile on the stack; larger ones are
// written byte by byte.
constexpr size_t MAX_TILED_ELEMENT = 16;

inline uint64_t load64(const char* bytes) {
  uint64_t value;
  std::memcpy(&value, bytes, 8);
  return value;
}

inline void store64(char* bytes, uint64_t value) { std::memcpy(bytes, &value, 8); }

// Transposes the 8 x 8 bit matrix whose row r is byte r of `x` (bit c of that
// byte is column c): bit 8 r + c changes place with bit 8 c + r.
inline uint64_t transposeBits(uint64_t x) {
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  return x ^ t ^ (t << 28);
}

// Exchanges bits between the words x[i] and x[i + d], for every i < WORDS
// without bit d (d a power of 2): those of x[i] at the places of `mask` moved
// up by `shift` with those of x[i + d] at the places of `mask`. With the mask
// of the places whose index has the bit `shift` clear, that exchanges the
// roles of bit d of the word's index and of bit `shift` of the bit's index.
template <int WORDS = 8>
inline void exchange(uint64_t x[], int d, int shift, uint64_t mask) {
#pragma GCC unroll 64
  for (int i = 0; i < WORDS; ++i) {
    if (i & d) continue;
    const uint64_t t = ((x[i] >> shift) ^ x[i + d]) & mask;
    x[i + d] ^= t;
    x[i] ^= t << shift;
  }
}

// The 8 x 8 byte matrix of the words x[0..7] (word r, byte c), transposed in
// place: word c then holds byte c of every word.
inline void transposeBytes(uint64_t x[]) {
  exchange(x, 1, 8, 0x00FF00FF00FF00FFull);
  exchange(x, 2, 16, 0x0000FFFF0000FFFFull);
  exchange(x, 4, 32, 0x00000000FFFFFFFFull);
}

// Bit c of every byte of word r changes place with bit r of every byte of
// word c (and so on in each further set of 8 words).
template <int WORDS = 8>
inline void transposeBitsAcross(uint64_t x[]) {
  exchange<WORDS>(x, 1, 1, 0x5555555555555555ull);
  exchange<WORDS>(x, 2, 2, 0x3333333333333333ull);
  exchange<WORDS>(x, 4, 4, 0x0F0F0F0F0F0F0F0Full);
}

// Byte k of the 8 elements of group `group`: the group's byte of each of the
// 8 bit rows at `rows`, `rowBytes` apart, transposed.
inline uint64_t planeGroup(const char* rows, size_t rowBytes, size_t group) {
  uint64_t matrix = 0;
#pragma GCC unroll 8
  for (int b = 0; b < 8; ++b) matrix |= uint64_t{static_cast<unsigned char>(rows[b * rowBytes + group])} << (8 * b);
  return transposeBits(matrix);
}

// Groups [first, rowBytes) of a block of `elementSize`-byte elements, one
// byte at a time.
inline void scatterGroups(const char* in, char* out, size_t rowBytes, size_t elementSize, size_t first) {
  for (size_t k = 0; k < elementSize; ++k) {
    const char* rows = in + 8 * k * rowBytes;
    for (size_t g = first; g < rowBytes; ++g) {
      const uint64_t bytes = planeGroup(rows, rowBytes, g);
      for (size_t i = 0; i < 8; ++i) out[(8 * g + i) * elementSize + k] = static_cast<char>(bytes >> (8 * i));
    }
  }
}

// Groups [first, groups) of a plane, one at a time.
inline void planeGroups(const char* rows, size_t rowBytes, size_t first, size_t groups, char* plane) {
  for (size_t g = first; g < groups; ++g) store64(plane + 8 * g, planeGroup(rows, rowBytes, g));
}

// Writes byte k of elements [first, elements), held by `elements`-byte planes
// one after the other in `planes`, to the elements at `out`.
inline void interleaveFrom(const char* planes, size_t elements, size_t elementSize, char* out, size_t first) {
  for (size_t e = first; e < elements; ++e) {
    for (size_t k = 0; k < elementSize; ++k) out[e * elementSize + k] = planes[k * elements + e];
  }
}

inline void interleaveBytes(const char* planes, size_t elements, size_t elementSize, char* out) {
  interleaveFrom(planes, elements, elementSize, out, 0);
}

// PLANE(rows, rowBytes, groups, plane) writes byte k of the elements of
// `groups` (at most TILE_GROUPS) groups to `plane`, from the bit rows of byte
// k at `rows`; INTERLEAVE(planes, elements, elementSize, out) is
// interleaveBytes or a faster equivalent for the element sizes 2, 4 and 8.
template <void (*PLANE)(const char*, size_t, size_t, char*),
          void (*INTERLEAVE)(const char*, size_t, size_t, char*)>
void untransposeBlock(const char* in, char* out, size_t elements, size_t elementSize) {
  if (elements % 8 != 0) throw std::invalid_argument("bitshuffle block of elements not a multiple of 8");
  const size_t rowBytes = elements / 8;
  if (elementSize > MAX_TILED_ELEMENT) {
    scatterGroups(in, out, rowBytes, elementSize, 0);
    return;
  }
  alignas(32) char tile[TILE_GROUPS * 8 * MAX_TILED_ELEMENT];
  for (size_t first = 0; first < rowBytes; first += TILE_GROUPS) {
    const size_t groups = std::min(TILE_GROUPS, rowBytes - first);
    char* planes = elementSize == 1 ? out + 8 * first : tile;
    for (size_t k = 0; k < elementSize; ++k) PLANE(in + 8 * k * rowBytes + first, rowBytes, groups, planes + k * 8 * groups);
    if (elementSize != 1) INTERLEAVE(tile, 8 * groups, elementSize, out + 8 * first * elementSize);
  }
}

}  // namespace untranspose
