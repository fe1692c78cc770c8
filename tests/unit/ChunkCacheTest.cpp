// The cache of decoded chunks of several frames, read by many threads at
// once the way the host's threads read frames: interleaved, each thread a
// frame n, n + 16, ... of its own.

#include "data/ChunkCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr int THREADS = 16;
constexpr size_t FRAMES = 64;
constexpr size_t PER_CHUNK = 4;
constexpr size_t CHUNK_BYTES = 4096;

// Reads every frame once, thread t taking frames t, t + 16, ...: the frames
// of a chunk are read by four threads at about the same time. A chunk is
// decoded by writing its first frame's number into every byte; `damaged`
// (a first frame) fails every time it is decoded. Returns the decodings.
int readInterleaved(ChunkCache& cache, const std::shared_ptr<const void>& owner, size_t damaged,
                    std::atomic<int>& wrong, std::atomic<int>& failed) {
  std::atomic<int> decodings{0};
  std::atomic<int> waiting{THREADS};
  auto reader = [&](size_t thread) {
    waiting.fetch_sub(1);
    while (waiting.load() > 0) std::this_thread::yield();
    for (size_t frame = thread; frame < FRAMES; frame += THREADS) {
      const size_t first = frame / PER_CHUNK * PER_CHUNK;
      auto check = [&](const char* bytes) {
        for (size_t i = 0; i < CHUNK_BYTES; ++i) {
          if (bytes[i] != static_cast<char>(first)) {
            ++wrong;
            return;
          }
        }
      };
      try {
        cache.read(
            owner, {first, 0, 0}, CHUNK_BYTES, PER_CHUNK,
            [&](char* buffer) {
              ++decodings;
              if (first == damaged) throw std::runtime_error("damaged chunk");
              std::memset(buffer, static_cast<int>(first), CHUNK_BYTES);
              return false;
            },
            check);
      } catch (const std::runtime_error&) {
        ++failed;
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 0; t < THREADS; ++t) threads.emplace_back(reader, t);
  for (std::thread& thread : threads) thread.join();
  return decodings.load();
}

TEST(ChunkCache, SixteenThreadsReadingInterleavedFramesDecodeEachChunkOnce) {
  ChunkCache cache;
  const auto owner = std::make_shared<int>(0);
  std::atomic<int> wrong{0}, failed{0};
  EXPECT_EQ(readInterleaved(cache, owner, FRAMES, wrong, failed), static_cast<int>(FRAMES / PER_CHUNK));
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  // Every chunk left the cache once its four frames were read: read again, each is decoded again.
  EXPECT_EQ(readInterleaved(cache, owner, FRAMES, wrong, failed), static_cast<int>(FRAMES / PER_CHUNK));
  // Another dataset's chunks at the same offsets are its own.
  EXPECT_EQ(readInterleaved(cache, std::make_shared<int>(1), FRAMES, wrong, failed),
            static_cast<int>(FRAMES / PER_CHUNK));
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ChunkCache, EveryFrameOfAChunkThatFailsToDecodeFailsWithItsOwnDecodingTheOthersArrive) {
  ChunkCache cache;
  std::atomic<int> wrong{0}, failed{0};
  const int decodings = readInterleaved(cache, std::make_shared<int>(0), 8, wrong, failed);
  EXPECT_EQ(failed.load(), static_cast<int>(PER_CHUNK));
  EXPECT_EQ(decodings, static_cast<int>(FRAMES / PER_CHUNK - 1 + PER_CHUNK));
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ChunkCache, KeepsAtMostItsBoundOfChunksNotInUse) {
  // Chunks of a third of the bound, each read for one of its two frames only:
  // none is used up, so the oldest give way.
  ChunkCache cache;
  const auto owner = std::make_shared<int>(0);
  const size_t bytes = ChunkCache::MAX_BYTES / 3;
  int decodings = 0;
  auto read = [&](size_t first) {
    cache.read(owner, {first}, bytes, 2, [&](char*) { return ++decodings > 0; }, [](const char*) {});
  };
  for (size_t first : {0, 2, 4, 6}) read(first);
  EXPECT_EQ(decodings, 4);
  read(6);
  read(4);
  EXPECT_EQ(decodings, 4);  // the two most recent are kept
  read(0);
  EXPECT_EQ(decodings, 5);  // the first gave way
}

TEST(ChunkCache, ChunksDecodedAheadAreReadWithoutDecodingAgainWhileThereIsRoom) {
  ChunkCache cache;
  const auto owner = std::make_shared<int>(0);
  const size_t bytes = ChunkCache::MAX_BYTES / 2;
  int decodings = 0;
  auto decode = [&](char* buffer) {
    ++decodings;
    buffer[0] = 'd';
  };
  EXPECT_EQ(cache.decodeAhead(owner, {4}, bytes, 2, decode), ChunkCache::DECODED);
  EXPECT_EQ(cache.decodeAhead(owner, {4}, bytes, 2, decode), ChunkCache::KEPT);
  EXPECT_EQ(cache.decodeAhead(owner, {8}, bytes, 2, decode), ChunkCache::DECODED);
  EXPECT_EQ(cache.decodeAhead(owner, {12}, bytes, 2, decode), ChunkCache::NO_ROOM);  // nothing dropped for it
  EXPECT_EQ(decodings, 2);
  char seen = 0;
  cache.read(owner, {4}, bytes, 2, [](char*) { return true; }, [&](const char* buffer) { seen = buffer[0]; });
  EXPECT_EQ(seen, 'd');
  EXPECT_EQ(decodings, 2);
  // A decoding ahead that fails leaves the chunk to its reads.
  ChunkCache other;
  EXPECT_EQ(other.decodeAhead(owner, {16}, 1, 1, [](char*) { throw std::runtime_error("damaged"); }),
            ChunkCache::DECODED);
  EXPECT_THROW(other.read(owner, {16}, 1, 1, [](char*) -> bool { throw std::runtime_error("damaged"); }, [](const char*) {}),
               std::runtime_error);
}

TEST(ChunkCache, ALookupComparesAboutOneKeyHoweverManyChunksAreKept) {
  // Chunks of one frame each of a dataset of tiny frames: tens of thousands
  // are kept at once, and every read finds its own among them.
  ChunkCache cache;
  const auto owner = std::make_shared<int>(0);
  constexpr size_t CHUNKS = 20000;
  for (size_t first = 0; first < CHUNKS; ++first) {
    cache.read(owner, {first, 0, 0}, 4, 2, [](char*) { return true; }, [](const char*) {});
  }
  const size_t before = cache.counts().keysCompared;
  int decodings = 0;
  for (size_t first = 0; first < CHUNKS; ++first) {
    cache.read(owner, {first, 0, 0}, 4, 2, [&](char*) { return ++decodings > 0; }, [](const char*) {});
  }
  EXPECT_EQ(decodings, 0);
  EXPECT_LT(cache.counts().keysCompared - before, 3 * CHUNKS);
}

TEST(ChunkCache, TheChunksOfADatasetNoReaderHoldsLeaveWithTheirShareOfIt) {
  // A dataset opened anew (its file changed) leaves the old one to the cache
  // alone: its chunks, half read, and the cache's share of it (and so of its
  // open file) go at the next read.
  ChunkCache cache;
  auto old = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = old;
  for (size_t first : {0, 4, 8}) {
    cache.read(old, {first}, 1024, 4, [](char*) { return true; }, [](const char*) {});
  }
  EXPECT_EQ(cache.counts().owners, 1u);
  old.reset();
  EXPECT_FALSE(watched.expired());
  const auto renewed = std::make_shared<int>(1);
  cache.read(renewed, {0}, 1024, 4, [](char*) { return true; }, [](const char*) {});
  EXPECT_TRUE(watched.expired());
  const ChunkCache::Counts counts = cache.counts();
  EXPECT_EQ(counts.owners, 1u);
  EXPECT_LE(counts.bytes, (ChunkCache::MAX_SPARE + 1) * 1024);
}

TEST(ChunkCache, ReadersBeyondTheBoundWaitForRoomRatherThanAllocate) {
  // Sixteen threads, each on a chunk of its own of a quarter of the bound:
  // at most four are decoded or used at once, and the cache never holds more.
  ChunkCache cache;
  const auto owner = std::make_shared<int>(0);
  const size_t bytes = ChunkCache::MAX_BYTES / 4;
  std::atomic<int> inUse{0}, mostInUse{0}, wrong{0};
  auto hold = [&] {
    const int now = ++inUse;
    for (int seen = mostInUse.load(); now > seen && !mostInUse.compare_exchange_weak(seen, now);) {
    }
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    --inUse;
  };
  std::vector<std::thread> threads;
  for (size_t t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      cache.read(
          owner, {t * 2}, bytes, 2,
          [&](char* buffer) {
            buffer[bytes - 1] = static_cast<char>(t);
            hold();
            return false;
          },
          [&](const char* buffer) {
            if (buffer[bytes - 1] != static_cast<char>(t)) ++wrong;
          });
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(mostInUse.load(), 4);
  EXPECT_LE(cache.counts().mostBytes, ChunkCache::MAX_BYTES);
}

}  // namespace
