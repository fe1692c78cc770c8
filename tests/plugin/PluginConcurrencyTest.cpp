// The host reads frames on many threads at once, after opening the file and
// reading the header on one.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "plugin/PluginCalls.h"
#include "support/expected_frames.h"
#include "support/fixtures.h"

namespace {

constexpr int THREADS = 16;

TEST(Concurrency, SixteenThreadsReadingAtOnceEachGetTheirFrameExactly) {
  // 40 frames in data files of 7: frames 1 and 17 share slot 1, frames 7 and 8
  // lie in different files.
  fixture::Files files = fixture::make("concurrency", {"--filter", "bitshuffle", "--width", "24", "--height", "20",
                                                       "--frames", "40", "--frames-per-file", "7"});
  closeFile();
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  ASSERT_EQ(getHeader(&header).errorFlag, 0);
  const std::vector<int> mask = expected::hostMask(files);
  const std::vector<char> stored = files.bytes("frames.bin");
  std::vector<std::vector<int>> frames;
  for (int n = 1; n <= 40; ++n) frames.push_back(expected::hostFrame(files, stored, mask, n));

  // Each thread reads, in turn: the same frame as every other thread; a frame
  // of its own; a frame sharing its slot with another thread's; a frame that
  // does not exist (its error line must come out whole); all frames.
  std::atomic<int> waiting{THREADS};
  std::atomic<int> wrong{0};
  std::atomic<int> refused{0};
  auto reader = [&](int thread) {
    waiting.fetch_sub(1);
    while (waiting.load() > 0) std::this_thread::yield();
    std::vector<int> order{5, thread + 1, thread + 17, 0};
    for (int n = 1; n <= 40; ++n) order.push_back((n + 3 * thread) % 40 + 1);
    std::vector<int> frame(mask.size());
    std::vector<int> info(5);
    for (int n : order) {
      int errorFlag = 1;
      plugin().getData(&n, nullptr, nullptr, frame.data(), info.data(), &errorFlag);
      if (n == 0) {
        refused += errorFlag == -2 ? 1 : 0;
      } else if (errorFlag != 0 || frame != frames[static_cast<size_t>(n - 1)]) {
        ++wrong;
      }
    }
  };
  Output output = captureOutput([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) threads.emplace_back(reader, t);
    for (std::thread& thread : threads) thread.join();
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(refused.load(), THREADS);
  EXPECT_EQ(output.err, std::vector<std::string>(THREADS, "TARVIC ERROR: Framenumbers start from 1"));
  closeFile();
}

}  // namespace
