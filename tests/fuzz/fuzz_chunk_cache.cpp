// The cache of chunks of several frames, driven by the bytes: reads of
// chunks of a few datasets, some of whose decodings fail, decodings ahead,
// and datasets opened anew (the old one dropped by its readers), with chunk
// sizes from a byte up to the cache's bound. Every read must see its own
// chunk's bytes, and the cache never holds more than its bound.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "data/ChunkCache.h"

namespace {

// The size of the chunks of a dataset, from one byte: tiny ones (0 to 63
// bytes), pages, and sizes near a fraction of the bound and near the bound.
size_t chunkSize(uint8_t selector) {
  const size_t low = selector & 63;
  switch (selector >> 6) {
    case 0: return low;
    case 1: return low * 4096;
    case 2: return ChunkCache::MAX_BYTES / (1 + (low & 7)) + (low >> 3) - 4;
    default: return ChunkCache::MAX_BYTES - low;
  }
}

struct Owner {
  std::shared_ptr<int> dataset;
  size_t bytes;
};

char tag(int dataset, size_t offset) { return static_cast<char>(dataset * 31 + static_cast<int>(offset) * 7 + 1); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ChunkCache cache;
  int opened = 0;
  size_t largest = 0;
  std::vector<Owner> owners;
  for (uint8_t selector : {uint8_t{5}, uint8_t{70}, uint8_t{130}}) owners.push_back({std::make_shared<int>(opened++), chunkSize(selector)});
  for (size_t i = 0; i + 3 <= size; i += 3) {
    const uint8_t op = data[i], at = data[i + 1], more = data[i + 2];
    Owner& owner = owners[(op >> 2) % owners.size()];
    if ((op & 7) == 7) {
      // The dataset opened anew: its readers drop the old one.
      owner = {std::make_shared<int>(opened++), chunkSize(more)};
      continue;
    }
    const std::vector<size_t> offset{at, static_cast<size_t>(more & 3)};
    const size_t uses = 1 + (more >> 2) % 8;
    const size_t bytes = owner.bytes;
    const char mark = tag(*owner.dataset, at * 4 + (more & 3));
    auto decode = [&](char* buffer) {
      if (bytes > 0) buffer[0] = buffer[bytes - 1] = mark;
    };
    auto check = [&](const char* buffer) {
      if (bytes > 0 && (buffer[0] != mark || buffer[bytes - 1] != mark)) std::abort();
    };
    switch (op & 3) {
      case 0:
        cache.read(owner.dataset, offset, bytes, uses, [&](char* buffer) { decode(buffer); return (op & 0x80) != 0; },
                   check);
        break;
      case 1:
        try {
          cache.read(owner.dataset, offset, bytes, uses,
                     [](char*) -> bool { throw std::runtime_error("damaged"); }, check);
          // Read from a decoding that did not fail: it was kept from before.
        } catch (const std::runtime_error&) {
        }
        break;
      case 2:
        cache.decodeAhead(owner.dataset, offset, bytes, uses, decode);
        break;
      default:
        if (cache.busy(owner.dataset, offset)) std::abort();  // no reader decodes anything now
        break;
    }
    // Beyond the bound only by a chunk larger than it, alone; and a share
    // only of the datasets that readers hold.
    largest = std::max(largest, bytes);
    const ChunkCache::Counts counts = cache.counts();
    if (counts.mostBytes > std::max(ChunkCache::MAX_BYTES, largest)) std::abort();
    if ((op & 3) != 3 && counts.owners > owners.size()) std::abort();
  }
  return 0;
}
