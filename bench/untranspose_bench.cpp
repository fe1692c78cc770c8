// The bit untransposition's own speed: every version of bitUntranspose and
// the bitshuffle library's bshuf_untrans_bit_elem on one block of the default
// size (8 KiB, in L1), for 1, 2 and 4-byte elements. Prints GB/s of elements
// written, the best of several repetitions, and the ratio to the library.
//
//   untranspose_bench [--reps N] [--min-seconds S]

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/BitUntranspose.h"

extern "C" int64_t bshuf_untrans_bit_elem(const void* in, void* out, size_t size, size_t elem_size);
extern "C" size_t bshuf_default_block_size(size_t elem_size);

namespace {

void libraryUntranspose(const char* in, char* out, size_t elements, size_t elementSize) {
  if (bshuf_untrans_bit_elem(in, out, elements, elementSize) < 0) std::abort();
}

// GB/s of `run` on the block: the best of `reps` repetitions, each at least
// `minSeconds` long.
double measure(void (*run)(const char*, char*, size_t, size_t), const std::vector<char>& in, std::vector<char>& out,
               size_t elements, size_t elementSize, int reps, double minSeconds) {
  using Clock = std::chrono::steady_clock;
  double best = 0;
  for (int rep = 0; rep < reps; ++rep) {
    size_t calls = 0;
    const Clock::time_point start = Clock::now();
    double seconds = 0;
    do {
      for (int i = 0; i < 256; ++i) {
        run(in.data(), out.data(), elements, elementSize);
        asm volatile("" : : "r"(out.data()) : "memory");  // the result is used
      }
      calls += 256;
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < minSeconds);
    best = std::max(best, static_cast<double>(calls * in.size()) / seconds / 1e9);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  double minSeconds = 0.2;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--min-seconds") == 0) minSeconds = std::atof(argv[i + 1]);
  }
  std::printf("%-12s %-8s %9s %10s\n", "elements", "version", "GB/s", "x library");
  std::mt19937 generator(1);
  for (size_t elementSize : {1, 2, 4}) {
    const size_t elements = bshuf_default_block_size(elementSize);
    std::vector<char> in(elements * elementSize), expected(in.size()), out(in.size());
    for (char& byte : in) byte = static_cast<char>(generator());
    libraryUntranspose(in.data(), expected.data(), elements, elementSize);
    const std::string block = std::to_string(elements) + " x " + std::to_string(elementSize);
    const double library = measure(libraryUntranspose, in, out, elements, elementSize, reps, minSeconds);
    std::printf("%-12s %-8s %9.2f %10.2f\n", block.c_str(), "library", library, 1.0);
    for (const UntransposeVariant& variant : untransposeVariants()) {
      variant.run(in.data(), out.data(), elements, elementSize);
      if (out != expected) {
        std::fprintf(stderr, "%s differs from the library on %s\n", variant.name, block.c_str());
        return 1;
      }
      const double speed = measure(variant.run, in, out, elements, elementSize, reps, minSeconds);
      std::printf("%-12s %-8s %9.2f %10.2f\n", block.c_str(), variant.name, speed, speed / library);
    }
  }
  return 0;
}
