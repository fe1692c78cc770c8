/*
 * Builds one list of the bit-transposition versions this CPU can run, slowest first, and sends
 * every call through the last entry. The list is also handed out whole, so each version can be run
 * by itself.
 */
#include "codec/BitUntranspose.h"

#include <algorithm>

#include "codec/BitUntransposeWords.h"
#include "codec/CpuFeatures.h"

// The versions of each architecture, in files of their own that are built for
// it alone (BitUntransposeSse2.cpp, BitUntransposeAvx2.cpp,
// BitUntransposeNeon.cpp).
#if defined(__x86_64__)
void bitUntransposeSse2(const char* in, char* out, size_t elements, size_t elementSize);
void bitUntransposeAvx2(const char* in, char* out, size_t elements, size_t elementSize);
#elif defined(__aarch64__)
void bitUntransposeNeon(const char* in, char* out, size_t elements, size_t elementSize);
#endif

namespace {

void bitUntransposePortable(const char* in, char* out, size_t elements, size_t elementSize) {
  words::untranspose<words::Scalar>(in, out, elements, elementSize);
}

const std::vector<UntransposeVariant>& variants() {
  // Built on the first call, so it is ready when the initializer of `fastest` reads it.
  static const std::vector<UntransposeVariant> supported = [] {
    std::vector<UntransposeVariant> all{{"portable", bitUntransposePortable}};
#if defined(__x86_64__)
    all.push_back({"sse2", bitUntransposeSse2});
    // Must stay behind sse2, since back() is what gets used; without the check, an older CPU would
    // hit illegal instructions.
    if (cpuFeatures().avx2) all.push_back({"avx2", bitUntransposeAvx2});
#elif defined(__aarch64__)
    all.push_back({"neon", bitUntransposeNeon});
#endif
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
  // Dividing and multiplying by 8 rounds down: 3-byte elements give 2730, then 2728; 100-byte ones
  // give 80, raised to 128.
  return std::max<size_t>(8192 / elementSize / 8 * 8, 128);
}

std::vector<UntransposeVariant> untransposeVariants() { return variants(); }
