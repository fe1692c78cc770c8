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

uint32_t load32(const char* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}

// Byte i of `x` to byte 2 i.
uint64_t spreadBytes(uint64_t x) {
  x = (x | x << 16) & 0x0000FFFF0000FFFFull;
  return (x | x << 8) & 0x00FF00FF00FF00FFull;
}

// Two-byte unit i of `x` to unit 2 i.
uint64_t spreadPairs(uint64_t x) { return (x | x << 16) & 0x0000FFFF0000FFFFull; }

// interleaveBytes for 2, 4 and 8-byte elements, a word at a time.
void interleavePortable(const char* planes, size_t elements, size_t elementSize, char* out) {
  size_t e = 0;
  if (elementSize == 2) {
    for (; e + 4 <= elements; e += 4) {
      store64(out + 2 * e, spreadBytes(load32(planes + e)) | spreadBytes(load32(planes + elements + e)) << 8);
    }
  } else if (elementSize == 4) {
    for (; e + 4 <= elements; e += 4) {
      const uint64_t low = spreadBytes(load32(planes + e)) | spreadBytes(load32(planes + elements + e)) << 8;
      const uint64_t high =
          spreadBytes(load32(planes + 2 * elements + e)) | spreadBytes(load32(planes + 3 * elements + e)) << 8;
      store64(out + 4 * e, spreadPairs(low & 0xFFFFFFFF) | spreadPairs(high & 0xFFFFFFFF) << 16);
      store64(out + 4 * e + 8, spreadPairs(low >> 32) | spreadPairs(high >> 32) << 16);
    }
  } else if (elementSize == 8) {
    for (; e + 8 <= elements; e += 8) {
      uint64_t x[8];
#pragma GCC unroll 8
      for (size_t k = 0; k < 8; ++k) x[k] = load64(planes + k * elements + e);
      transposeBytes(x);  // word i: element e + i
#pragma GCC unroll 8
      for (size_t i = 0; i < 8; ++i) store64(out + 8 * (e + i), x[i]);
    }
  }
  interleaveFrom(planes, elements, elementSize, out, e);  // what is left, and every other element size
}

void bitUntransposePortable(const char* in, char* out, size_t elements, size_t elementSize) {
  untransposeBlock<planePortable, interleavePortable>(in, out, elements, elementSize);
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
