#pragma once
// What the CPU the library runs on has beyond its architecture's baseline, of
// what the library has versions of its code for: the one place that asks.
// An x86-64 CPU is asked once (AVX2; SSE2 is part of x86-64). An AArch64 CPU
// is not asked at all: its Advanced SIMD (NEON), the only extension the
// library uses there, is part of the architecture.

struct CpuFeatures {
  bool avx2 = false;
};

// Found on the first call.
const CpuFeatures& cpuFeatures();
