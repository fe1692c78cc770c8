// Counts the heap bytes in use while tracking is on, for the benchmark's
// "allocation per frame" figure. The executable's malloc family takes
// precedence over the C library's for every library in the process, the
// dlopen'ed plugin included; each call forwards to the C library's own.

#include "bench/heap_tracking.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<bool> tracking{false};
std::atomic<long long> live{0};
std::atomic<long long> peak{0};

void added(void* pointer) {
  if (pointer == nullptr || !tracking.load(std::memory_order_relaxed)) return;
  long long now = live.fetch_add(static_cast<long long>(malloc_usable_size(pointer))) +
                  static_cast<long long>(malloc_usable_size(pointer));
  long long before = peak.load();
  while (now > before && !peak.compare_exchange_weak(before, now)) {
  }
}

void removed(void* pointer) {
  if (pointer == nullptr || !tracking.load(std::memory_order_relaxed)) return;
  live.fetch_sub(static_cast<long long>(malloc_usable_size(pointer)));
}

}  // namespace

namespace heap {

void startTracking() {
  live = 0;
  peak = 0;
  tracking = true;
}

long long stopTracking() {
  tracking = false;
  return peak.load();
}

}  // namespace heap

extern "C" {

void* malloc(size_t size) noexcept {
  void* pointer = __libc_malloc(size);
  added(pointer);
  return pointer;
}

void* calloc(size_t count, size_t size) noexcept {
  void* pointer = __libc_calloc(count, size);
  added(pointer);
  return pointer;
}

void* realloc(void* old, size_t size) noexcept {
  removed(old);
  void* pointer = __libc_realloc(old, size);
  added(pointer != nullptr || size == 0 ? pointer : old);
  return pointer;
}

void* memalign(size_t alignment, size_t size) noexcept {
  void* pointer = __libc_memalign(alignment, size);
  added(pointer);
  return pointer;
}

void* aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  void* pointer = memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}

void free(void* pointer) noexcept {
  removed(pointer);
  __libc_free(pointer);
}

}  // extern "C"
