/*
 * Keeps a mutex-guarded registry that each pool joins when constructed and leaves when destroyed,
 * so one call can empty them all.
 */
#include "codec/ContextPool.h"

namespace {

// Every pool, made before the first of them and so ended after the last.
struct Pools {
  std::mutex mutex;
  std::vector<IdlePool*> all;
};

Pools& pools() {
  static Pools registry;
  return registry;
}

}  // namespace

IdlePool::IdlePool() {
  Pools& registry = pools();
  const std::lock_guard<std::mutex> lock(registry.mutex);
  registry.all.push_back(this);
}

IdlePool::~IdlePool() {
  Pools& registry = pools();
  const std::lock_guard<std::mutex> lock(registry.mutex);
  registry.all.erase(std::find(registry.all.begin(), registry.all.end(), this));
}

void releaseIdleDecoding() noexcept {
  Pools& registry = pools();
  const std::lock_guard<std::mutex> lock(registry.mutex);
  // Runs under the registry's mutex, so a releaseIdle() that made or destroyed a pool would
  // deadlock.
  for (IdlePool* pool : registry.all) pool->releaseIdle();
}

BufferPool& decodeBuffers() {
  // Built, and thereby registered, on the first call.
  static BufferPool pool;
  return pool;
}
