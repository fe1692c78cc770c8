#pragma once
// The bit transposition inside a bitshuffle block, undone.
//
// A block of n elements of s bytes (n a multiple of 8) is stored as 8 s bit
// rows of n / 8 bytes: row 8 k + b holds bit b of byte k of every element,
// element j's bit as bit j mod 8 of the row's byte j / 8. Reading it back is
// the transposition of that n x 8 s bit matrix: for every group of 8 elements
// and every byte k, the 8 bytes of rows 8 k .. 8 k + 7 at the group form an
// 8 x 8 bit matrix whose transpose is byte k of the group's 8 elements.

#include <cstddef>
#include <vector>

// Writes the n = `elements` elements of `elementSize` bytes that the stored
// block `in` (n x s bytes) holds to `out`. `elements` must be a multiple of 8
// (std::invalid_argument otherwise); `elementSize` may be any size. Uses the
// fastest version this CPU runs, chosen once when the library is loaded.
void bitUntranspose(const char* in, char* out, size_t elements, size_t elementSize);

// The block size in elements that a bitshuffle chunk with a block size of 0
// stands for: 8 KiB of elements, rounded down to a multiple of 8 elements, and
// never fewer than 128. `elementSize` must not be 0.
size_t bitshuffleDefaultBlockElements(size_t elementSize);

// One version of bitUntranspose, for the tests and the benchmark.
struct UntransposeVariant {
  const char* name;
  void (*run)(const char* in, char* out, size_t elements, size_t elementSize);
};

// The versions this CPU runs: "portable" first, then "sse2" and, where
// supported, "avx2" on x86-64, "neon" on aarch64; the last one is what
// bitUntranspose uses.
std::vector<UntransposeVariant> untransposeVariants();
