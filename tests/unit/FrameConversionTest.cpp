// The vector versions of the pixel conversion against the rules, on every
// version the CPU running the tests has.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/CpuFeatures.h"
#include "plugin/frame_conversion.h"
#include "plugin/frame_conversion_vectors.h"
#include "support/expected_frames.h"

namespace {

struct Version {
  const char* name;
  frame_conversion::VectorRun (*run)(size_t size, bool masked);
};

std::vector<Version> versions() {
  std::vector<Version> all;
#if defined(__x86_64__)
  all.push_back({"sse2", frame_conversion::vectorRunSse2});
  if (cpuFeatures().avx2) all.push_back({"avx2", frame_conversion::vectorRunAvx2});
#endif
  return all;
}

// Unsigned pixels of 1, 2 and 4 bytes, with and without a mask, from a
// buffer of their own and from the back part of the output (where an LZ4
// chunk's run lies): every converted pixel as the rules say, the values at
// the ends of each type's range among random ones (all ones and the highest
// bit set are a pixel without a valid count), and the pixels past the last
// whole multiple left as they are.
TEST(FrameConversion, VectorVersionsConvertUnsignedPixelsByTheRules) {
  if (versions().empty()) GTEST_SKIP() << "no vector version on this architecture";
  const size_t count = 8 * 25 + 5;
  const size_t done = count - count % frame_conversion::VECTOR_MULTIPLE;
  std::mt19937 random(7);
  for (const Version& version : versions()) {
    for (const size_t size : {1, 2, 4}) {
      const std::string type = "u" + std::to_string(8 * size);
      std::vector<char> stored(count * size);
      for (char& byte : stored) byte = static_cast<char>(random());
      const uint32_t ends[] = {0, 1, 0x7F, 0x80, 0xFE, 0xFF, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF,
                               0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
      for (size_t i = 0; i < sizeof ends / sizeof ends[0]; ++i) std::memcpy(&stored[(3 * i) * size], &ends[i], size);
      std::vector<int8_t> mask(count, 0);
      for (size_t i = 1; i < count; i += 7) mask[i] = i % 2 ? -1 : -2;
      for (const bool masked : {true, false}) {
        for (const bool backPart : {false, true}) {
          std::vector<int> out(count, 12345);
          const char* from = stored.data();
          if (backPart) {
            char* back = reinterpret_cast<char*>(out.data()) + (sizeof(int) - size) * count;
            std::memcpy(back, stored.data(), stored.size());
            from = back;
          }
          version.run(size, masked)(from, masked ? mask.data() : nullptr, done, out.data());
          const std::string where = std::string(version.name) + " " + type + (masked ? " masked" : "") +
                                    (backPart ? " in the back part" : "");
          for (size_t i = 0; i < done; ++i) {
            const int expected = masked && mask[i] != 0 ? mask[i] : expected::hostPixel(&stored[i * size], type);
            ASSERT_EQ(out[i], expected) << where << ", pixel " << i;
          }
          if (!backPart) {
            for (size_t i = done; i < count; ++i) ASSERT_EQ(out[i], 12345) << where << ", pixel " << i;
          }
        }
      }
    }
  }
}

}  // namespace
