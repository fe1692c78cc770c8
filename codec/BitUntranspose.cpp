#include "codec/BitUntranspose.h"

#include <algorithm>

#include "codec/BitUntransposeWords.h"

#if defined(__x86_64__)
// The x86-64 versions, in files of their own (BitUntransposeSse2.cpp,
// BitUntransposeAvx2.cpp).
void bitUntransposeSse2(const char* in, char* out, size_t elements, size_t elementSize);
void bitUntransposeAvx2(const char* in, char* out, size_t elements, size_t elementSize);
#endif

namespace {

void bitUntransposePortable(const char* in, char* out, size_t elements, size_t elementSize) {
  words::untranspose<words::Scalar>(in, out, elements, elementSize);
}

const std::vector<UntransposeVariant>& variants() {
  static const std::vector<UntransposeVariant> supported = [] {
    std::vector<UntransposeVariant> all{{"portable", bitUntransposePortable}};
#if defined(__x86_64__)
    __builtin_cpu_init();
    all.push_back({"sse2", bitUntransposeSse2});
    if (__builtin_cpu_supports("avx2")) all.push_back({"avx2", bitUntransposeAvx2});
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
  return std::max<size_t>(8192 / elementSize / 8 * 8, 128);
}

std::vector<UntransposeVariant> untransposeVariants() { return variants(); }
