#include "data/BitUntranspose.h"

#include <algorithm>

#include "data/BitUntransposeBlock.h"

// The x86-64 versions, in files of their own (BitUntransposeSse2.cpp,
// BitUntransposeAvx2.cpp).
void bitUntransposeSse2(const char* in, char* out, size_t elements, size_t elementSize);
void bitUntransposeAvx2(const char* in, char* out, size_t elements, size_t elementSize);

namespace {

using namespace untranspose;

// Eight groups at a time: the 8 bit rows' bytes of the eight groups, as an
// 8 x 8 byte matrix, transposed into one 8 x 8 bit matrix per group.
void planePortable(const char* rows, size_t rowBytes, size_t groups, char* plane) {
  size_t g = 0;
  for (; g + 8 <= groups; g += 8) {
    uint64_t row[8];
    uint64_t matrix[8];
    for (int b = 0; b < 8; ++b) row[b] = load64(rows + b * rowBytes + g);
    transposeBytes(row, matrix);
    for (int t = 0; t < 8; ++t) store64(plane + 8 * (g + t), transposeBits(matrix[t]));
  }
  planeGroups(rows, rowBytes, g, groups, plane);
}

void bitUntransposePortable(const char* in, char* out, size_t elements, size_t elementSize) {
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
