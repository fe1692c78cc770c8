#include "codec/CpuFeatures.h"

const CpuFeatures& cpuFeatures() {
  static const CpuFeatures features = [] {
    CpuFeatures found;
#if defined(__x86_64__)
    // Also when called before the C++ runtime's own constructors have run.
    __builtin_cpu_init();
    found.avx2 = __builtin_cpu_supports("avx2");
#endif
    return found;
  }();
  return features;
}
