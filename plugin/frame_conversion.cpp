/*
 * Passes each request for a vector conversion on to the AVX2 or the SSE2 set, whichever the CPU
 * can run.
 */
#include "plugin/frame_conversion.h"

#include "codec/CpuFeatures.h"
#include "plugin/frame_conversion_vectors.h"

namespace frame_conversion {

namespace {

// Chosen when the library is loaded.
#if defined(__x86_64__)
const auto chosen = cpuFeatures().avx2 ? vectorRunAvx2 : vectorRunSse2;
#endif

}  // namespace

VectorRun vectorRun(size_t size, bool masked) {
#if defined(__x86_64__)
  return chosen(size, masked);
#else
  (void)size;
  (void)masked;
  // Null leaves FrameSink to convert the whole run with convertRun.
  return nullptr;
#endif
}

}  // namespace frame_conversion
