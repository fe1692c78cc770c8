#include "data/BitUntranspose.h"

#include <algorithm>

#include "data/BitUntransposeBlock.h"

// The x86-64 versions, in files of their own (BitUntransposeSse2.cpp,
// BitUntransposeAvx2.cpp).
void bitUntransposeSse2(const char* in, char* out, size_t elements, size_t elementSize);
void bitUntransposeAvx2(const char* in, char* out, size_t elements, size_t elementSize);

namespace {

using namespace untranspose;

// Eight groups at a time: word b holds row b's bytes of the eight groups, so
// bit e of byte g of word b is bit b of element 8 g + e. Exchanging the word's
// index with the bit's, then with the byte's, puts that bit into bit b of
// byte e of word g: word g is the group's 8 bytes.
void planePortable(const char* rows, size_t rowBytes, size_t groups, char* plane) {
  size_t g = 0;
  for (; g + 8 <= groups; g += 8) {
    uint64_t x[8];
#pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) x[b] = load64(rows + b * rowBytes + g);
    transposeBitsAcross(x);
    transposeBytes(x);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) store64(plane + 8 * (g + i), x[i]);
  }
  planeGroups(rows, rowBytes, g, groups, plane);
}

constexpr uint64_t BYTE_MASKS[3] = {0x00FF00FF00FF00FFull, 0x0000FFFF0000FFFFull, 0x00000000FFFFFFFFull};

// Where the word that ends up at index w of wholeGroups goes, in words.
constexpr int outputWord(int p, int w) {
  int group = 0;  // of the eight
  for (int j = 0; j < 3; ++j) group |= (j < p ? w >> (3 + j) : w >> (j - p)) % 2 << j;
  return (group << p) | (w & 7) >> (3 - p);
}

// Eight groups of elements of S = 2^P bytes, whole: word 8 k + b holds bit
// row 8 k + b's bytes of the eight groups, so bit e of byte g of that word is
// bit b of byte k of element 8 g + e. Exchanging the roles of the index bits
// (the word's index with the bit's, then the byte's with the word's) moves
// every bit to its place among the 8 S output words, as planePortable does
// for one byte, without a separate interleave.
template <int P>
void wholeGroups(const char* in, size_t rowBytes, size_t first, char* out) {
  constexpr int WORDS = 8 << P;
  uint64_t x[WORDS];
#pragma GCC unroll 64
  for (int w = 0; w < WORDS; ++w) x[w] = load64(in + w * rowBytes + first);
  transposeBitsAcross<WORDS>(x);
  // Byte bit j of the output is bit j of k (word bit 3 + j) for j < P, bit
  // j - P of e (word bit j - P) above.
#pragma GCC unroll 3
  for (int j = 0; j < 3; ++j) exchange<WORDS>(x, j < P ? 8 << j : 1 << (j - P), 8 << j, BYTE_MASKS[j]);
#pragma GCC unroll 64
  for (int w = 0; w < WORDS; ++w) store64(out + 8 * outputWord(P, w), x[w]);
}

template <int P>
void untransposeWhole(const char* in, char* out, size_t elements) {
  if (elements % 8 != 0) throw std::invalid_argument("bitshuffle block of elements not a multiple of 8");
  const size_t rowBytes = elements / 8;
  size_t g = 0;
  for (; g + 8 <= rowBytes; g += 8) wholeGroups<P>(in, rowBytes, g, out + (8 << P) * g);
  scatterGroups(in, out, rowBytes, size_t{1} << P, g);
}

void bitUntransposePortable(const char* in, char* out, size_t elements, size_t elementSize) {
  if (elementSize == 2) return untransposeWhole<1>(in, out, elements);
  if (elementSize == 4) return untransposeWhole<2>(in, out, elements);
  if (elementSize == 8) return untransposeWhole<3>(in, out, elements);
  untransposeBlock<planePortable, interleaveBytes>(in, out, elements, elementSize);
}

const std::vector<UntransposeVariant>& variants() {
  static const std::vector<UntransposeVariant> supported = [] {
    __builtin_cpu_init();
    std::vector<UntransposeVariant> all{{"portable", bitUntransposePortable}, {"sse2", bitUntransposeSse2}};
    if (__builtin_cpu_supports("avx2")) all.push_back({"avx2", bitUntransposeAvx2});
    return all;
  }();
  return supported;
}

// Chosen when the library is loaded.
const auto fastest = variants().back().run;

}  // namespace

void bitUntranspose(const char* in, char* out, size_t elements, size_t elementSize) {
  fastest(in, out, elements, elementSize);
}

size_t bitshuffleDefaultBlockElements(size_t elementSize) {
  return std::max<size_t>(8192 / elementSize / 8 * 8, 128);
}

std::vector<UntransposeVariant> untransposeVariants() { return variants(); }
