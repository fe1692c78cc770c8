// bitUntranspose with SSE2, which every x86-64 CPU has.

#include <emmintrin.h>

#include <algorithm>

#include "data/BitUntransposeBlock.h"
#include "data/BitUntransposeSse2.h"

namespace {

using namespace untranspose;

// Sixteen groups at a time: the 8 bit rows' 16 bytes, transposed to 8 bytes
// per group (two groups to a register), then each 64-bit half's 8 x 8 bit
// matrix transposed with shifts and masks.
void planeSse2(const char* rows, size_t rowBytes, size_t groups, char* plane) {
  size_t g = 0;
  for (; g + 16 <= groups; g += 16) {
    __m128i r[8];
#pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) r[b] = load128(rows + b * rowBytes + g);
    __m128i m[8];
    transposeBytes16(r, m);
#pragma GCC unroll 8
    for (int p = 0; p < 8; ++p) store128(plane + 8 * g + 16 * p, transposeBits16(m[p]));
  }
  planeGroups(rows, rowBytes, g, groups, plane);
}

}  // namespace

void bitUntransposeSse2(const char* in, char* out, size_t elements, size_t elementSize) {
  untransposeBlock<planeSse2, interleaveSse2>(in, out, elements, elementSize);
}
