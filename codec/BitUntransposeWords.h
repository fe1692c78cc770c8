#pragma once
// The algorithm every version of bitUntranspose shares (see BitUntranspose.h),
// written once over a word type of one or more 64-bit lanes; each version
// provides its word type.
//
// Eight groups of 8 elements of S = 2^P bytes (S = 1, 2, 4 or 8) come from
// 8 S bit rows: word 8 k + b holds row 8 k + b's 8 bytes of the eight groups,
// so bit e of byte g of that word is bit b of byte k of element 8 g + e. Each
// exchange of bits between pairs of words (a shift, two xors and a mask)
// swaps the roles of one bit of the word's index with one bit of the bit's
// place: three exchange the word's index with the bit's index within its
// byte, three more the byte's index with the word's. Then bit b of every
// byte is bit b of its element's byte, and the 8 S words are the 64 S output
// bytes of the eight groups, in an order that the stores undo. A word of
// several lanes does this for several sets of eight groups side by side.
//
// Everything here is in an unnamed namespace: each version's file compiles
// its own copy for its CPU features (the AVX2 file with the avx2 target), and
// no copy can stand in for another's at link time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace {
namespace words {

// One 64-bit lane, in a general-purpose register.
struct Scalar {
  static constexpr int LANES = 1;
  uint64_t v;

  static Scalar load(const char* bytes) {
    Scalar word;
    std::memcpy(&word.v, bytes, 8);
    return word;
  }
  static Scalar broadcast(uint64_t value) { return {value}; }
  void store(char* bytes, size_t) const { std::memcpy(bytes, &v, 8); }
  Scalar operator^(Scalar other) const { return {v ^ other.v}; }
  Scalar operator&(Scalar other) const { return {v & other.v}; }
  Scalar operator>>(int shift) const { return {v >> shift}; }
  Scalar operator<<(int shift) const { return {v << shift}; }
};

// Exchanges bits between the words x[i] and x[i + d], for every i < WORDS
// without bit d (d a power of 2): those of x[i] at the places of `mask` moved
// up by `shift` with those of x[i + d] at the places of `mask`. With the mask
// of the places whose index has the bit `shift` clear, that swaps the roles
// of bit d of the word's index and of bit `shift` of the bit's place.
template <int WORDS, class Word>
inline void exchange(Word x[], int d, int shift, uint64_t mask) {
  const Word m = Word::broadcast(mask);
#pragma GCC unroll 64
  for (int i = 0; i < WORDS; ++i) {
    if (i & d) continue;
    const Word t = ((x[i] >> shift) ^ x[i + d]) & m;
    x[i + d] = x[i + d] ^ t;
    x[i] = x[i] ^ (t << shift);
  }
}

// The output word, of the eight groups' 8 S, that word w holds at the end.
constexpr int outputWord(int p, int w) {
  int group = 0;  // of the eight
  for (int j = 0; j < 3; ++j) group |= (j < p ? w >> (3 + j) : w >> (j - p)) % 2 << j;
  return (group << p) | (w & 7) >> (3 - p);
}

// Word::LANES sets of eight groups from group `first` on, written whole.
template <class Word, int P>
inline void eightGroups(const char* in, size_t rowBytes, size_t first, char* out) {
  constexpr int WORDS = 8 << P;
  Word x[WORDS];
#pragma GCC unroll 64
  for (int w = 0; w < WORDS; ++w) x[w] = Word::load(in + w * rowBytes + first);
  // The bit's index within its byte takes the word's (b), which takes e.
  exchange<WORDS>(x, 1, 1, 0x5555555555555555ull);
  exchange<WORDS>(x, 2, 2, 0x3333333333333333ull);
  exchange<WORDS>(x, 4, 4, 0x0F0F0F0F0F0F0F0Full);
  // Bit j of the byte's index takes bit j of k (word bit 3 + j) for j < P and
  // bit j - P of e (word bit j - P) above; the word's index takes g.
  exchange<WORDS>(x, P > 0 ? 8 : 1, 8, 0x00FF00FF00FF00FFull);
  exchange<WORDS>(x, P > 1 ? 16 : 1 << (1 - P), 16, 0x0000FFFF0000FFFFull);
  exchange<WORDS>(x, P > 2 ? 32 : 1 << (2 - P), 32, 0x00000000FFFFFFFFull);
#pragma GCC unroll 64
  for (int w = 0; w < WORDS; ++w) x[w].store(out + 8 * outputWord(P, w), 8 * WORDS);
}

// Byte k of the 8 elements of group g: the group's byte of the 8 bit rows of
// byte k, as an 8 x 8 bit matrix, transposed.
inline uint64_t byteOfGroup(const char* in, size_t rowBytes, size_t k, size_t g) {
  Scalar x[8];
  for (int b = 0; b < 8; ++b) x[b] = {uint64_t{static_cast<unsigned char>(in[(8 * k + b) * rowBytes + g])}};
  exchange<8>(x, 1, 1, 0x55);
  exchange<8>(x, 2, 2, 0x33);
  exchange<8>(x, 4, 4, 0x0F);
  uint64_t bytes = 0;
  for (int i = 0; i < 8; ++i) bytes |= x[i].v << (8 * i);
  return bytes;
}

// Groups [first, rowBytes) of elements of `elementSize` bytes, one byte of
// one group at a time (the groups after the last whole set of eight).
inline void groupsByByte(const char* in, char* out, size_t rowBytes, size_t elementSize, size_t first) {
  for (size_t k = 0; k < elementSize; ++k) {
    for (size_t g = first; g < rowBytes; ++g) {
      const uint64_t bytes = byteOfGroup(in, rowBytes, k, g);
      for (size_t i = 0; i < 8; ++i) out[(8 * g + i) * elementSize + k] = static_cast<char>(bytes >> (8 * i));
    }
  }
}

template <class Word, int P>
void untransposeWhole(const char* in, char* out, size_t rowBytes) {
  size_t g = 0;
  for (; g + 8 * Word::LANES <= rowBytes; g += 8 * Word::LANES) eightGroups<Word, P>(in, rowBytes, g, out + (8 << P) * g);
  for (; g + 8 <= rowBytes; g += 8) eightGroups<Scalar, P>(in, rowBytes, g, out + (8 << P) * g);
  groupsByByte(in, out, rowBytes, size_t{1} << P, g);
}

// Elements of any other size, byte by byte: the bit rows 8 k .. 8 k + 7 of
// byte k are a block of 1-byte elements, untransposed a tile of groups at a
// time into a plane of byte k and spread from there into the elements.
template <class Word>
void untransposeBytewise(const char* in, char* out, size_t rowBytes, size_t elementSize) {
  constexpr size_t TILE = 64;  // groups
  char plane[8 * TILE];
  for (size_t first = 0; first < rowBytes; first += TILE) {
    const size_t groups = std::min(TILE, rowBytes - first);
    for (size_t k = 0; k < elementSize; ++k) {
      const char* rows = in + 8 * k * rowBytes;
      size_t g = 0;
      for (; g + 8 * Word::LANES <= groups; g += 8 * Word::LANES) eightGroups<Word, 0>(rows, rowBytes, first + g, plane + 8 * g);
      for (; g < groups; ++g) Scalar{byteOfGroup(in, rowBytes, k, first + g)}.store(plane + 8 * g, 0);
      char* elements = out + 8 * first * elementSize + k;
      for (size_t e = 0; e < 8 * groups; ++e) elements[e * elementSize] = plane[e];
    }
  }
}

template <class Word>
void untranspose(const char* in, char* out, size_t elements, size_t elementSize) {
  if (elements % 8 != 0) throw std::invalid_argument("bitshuffle block of elements not a multiple of 8");
  const size_t rowBytes = elements / 8;
  switch (elementSize) {
    case 1: return untransposeWhole<Word, 0>(in, out, rowBytes);
    case 2: return untransposeWhole<Word, 1>(in, out, rowBytes);
    case 4: return untransposeWhole<Word, 2>(in, out, rowBytes);
    case 8: return untransposeWhole<Word, 3>(in, out, rowBytes);
    default: return untransposeBytewise<Word>(in, out, rowBytes, elementSize);
  }
}

}  // namespace words
}  // namespace
