// The memory a collection can make the plugin hold: chunks of several large
// frames read on many threads, chunks too large for the bound, and what is
// left once the collection is closed. Each case runs in a child process of
// its own, whose peak resident memory the kernel reports when it ends.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "plugin/PluginCalls.h"
#include "support/fixtures.h"

namespace {

// A sanitizer's shadow memory and its own heap are not the plugin's.
#ifdef TARVIC_SANITIZED
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "measured without sanitizers"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

constexpr int THREADS = 16;
constexpr int PIXEL = 7;  // every pixel of every frame of these collections

struct ChildRun {
  int status;       // the scenario's result, -1 when it did not end by itself
  long peakMiB;     // its peak resident memory, above that of a child doing nothing
};

long childPeakKiB(const std::function<int()>& scenario, int& status) {
  const pid_t child = fork();
  if (child == 0) {
    int result = 100;
    try {
      result = scenario();
    } catch (...) {
    }
    _exit(result);
  }
  int wait = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &wait, 0, &usage) != child) return -1;
  status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
  return usage.ru_maxrss;
}

ChildRun inChild(const std::function<int()>& scenario) {
  int idle = 0, status = 0;
  const long baseline = childPeakKiB([] { return 0; }, idle);
  const long peak = childPeakKiB(scenario, status);
  return {status, (peak - baseline) / 1024};
}

// Opens `files` and reads frames on THREADS threads, thread t the frames
// `frames(t)`; counts those that arrive with every pixel PIXEL and those
// that fail with a line containing `line`.
int readFrames(const fixture::Files& files, const std::function<std::vector<int>(int)>& frames, size_t pixels,
               const std::string& line, int& exact, int& refused) {
  if (openFile(files.master).errorFlag != 0) return 90;
  Header header;
  if (getHeader(&header).errorFlag != 0) return 91;
  std::atomic<int> arrived{0}, failed{0};
  const Output output = captureOutput([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        std::vector<int> frame(pixels, UNTOUCHED);
        std::vector<int> info(5);
        for (int n : frames(t)) {
          int errorFlag = 1;
          plugin().getData(&n, nullptr, nullptr, frame.data(), info.data(), &errorFlag);
          if (errorFlag == 0 && std::all_of(frame.begin(), frame.end(), [](int v) { return v == PIXEL; })) {
            ++arrived;
          } else if (errorFlag != 0) {
            ++failed;
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  int lines = 0;
  for (const std::string& text : output.err) lines += text.find(line) != std::string::npos ? 1 : 0;
  exact = arrived.load();
  refused = lines == failed.load() ? failed.load() : -1;
  closeFile();
  return 0;
}

TEST(Memory, SixteenThreadsOnChunksOfManyFramesHoldTheCacheBoundPlusTheirFrames) {
  SKIP_UNDER_SANITIZERS();
  // Chunks of 32 frames of 1024 x 1024 16-bit pixels, deflate: 64 MiB each
  // decoded, 16 of them. Each thread reads the frames of a chunk of its own,
  // at once: sixteen chunks wanted together, four times the bound.
  const fixture::Files files = fixture::make(
      "memory-chunks-of-32", {"--nxmx", "--no-mask", "--in-master", "--pixel", "u16", "--width", "1024", "--height",
                              "1024", "--frames", "512", "--frames-per-file", "512", "--frames-per-chunk", "32",
                              "--filter", "deflate", "--constant-frames", std::to_string(PIXEL)});
  const ChildRun run = inChild([&] {
    int exact = 0, refused = 0;
    const int status = readFrames(
        files,
        [](int t) {
          std::vector<int> frames;
          for (int k = 1; k <= 32; ++k) frames.push_back(t * 32 + k);
          return frames;
        },
        1024 * 1024, "TARVIC ERROR", exact, refused);
    return status != 0 ? status : exact == 512 ? 0 : 1;
  });
  EXPECT_EQ(run.status, 0) << "1: a frame failed or came out wrong";
  // The bound (256 MiB), the sixteen threads' frames (4 MiB each as the host's
  // ints) and one frame's decoding each leave room below 512 MiB; a chunk of
  // each thread's own would take 1 GiB.
  EXPECT_LT(run.peakMiB, 512);
}

TEST(Memory, AChunkOfSeveralFramesLargerThanTheBoundIsRefusedBeforeItIsDecoded) {
  SKIP_UNDER_SANITIZERS();
  // 130 frames of 1024 x 1024 16-bit pixels in one deflate chunk of 260 MiB,
  // which decodes only whole: each frame fails with a line naming the bound.
  const fixture::Files files = fixture::make(
      "memory-chunk-of-130", {"--nxmx", "--no-mask", "--in-master", "--pixel", "u16", "--width", "1024", "--height",
                              "1024", "--frames", "130", "--frames-per-file", "130", "--frames-per-chunk", "130",
                              "--filter", "deflate", "--constant-frames", std::to_string(PIXEL)});
  const ChildRun run = inChild([&] {
    int exact = 0, refused = 0;
    const int status = readFrames(
        files, [](int t) { return std::vector<int>{2 * t + 1, 2 * t + 2}; }, 1024 * 1024,
        "more than the 256 MiB the chunks of a collection may take", exact, refused);
    return status != 0 ? status : exact == 0 && refused == 2 * THREADS ? 0 : 1;
  });
  EXPECT_EQ(run.status, 0) << "1: a frame arrived, or failed with another line";
  EXPECT_LT(run.peakMiB, 128);
}

TEST(Memory, ClosingACollectionReturnsTheBuffersItsFramesTook) {
  SKIP_UNDER_SANITIZERS();
  // Byte-shuffled deflate frames of 2048 x 2048 32-bit pixels, one per chunk,
  // read on sixteen threads: each decoding takes a buffer of the frame's
  // 16 MiB. After the close the heap holds what it held before the open.
  const fixture::Files files = fixture::make(
      "memory-shuffle-deflate", {"--nxmx", "--no-mask", "--in-master", "--pixel", "u32", "--width", "2048",
                                 "--height", "2048", "--frames", "32", "--frames-per-file", "32", "--filter",
                                 "shuffle-deflate", "--constant-frames", std::to_string(PIXEL)});
  const ChildRun run = inChild([&] {
    const auto heap = [] {
      const struct mallinfo2 now = mallinfo2();
      return now.uordblks + now.hblkhd;
    };
    plugin();
    const size_t before = heap();
    int exact = 0, refused = 0;
    const int status = readFrames(
        files, [](int t) { return std::vector<int>{2 * t + 1, 2 * t + 2}; }, 2048 * 2048, "TARVIC ERROR", exact,
        refused);
    if (status != 0) return status;
    if (exact != 32) return 1;
    return heap() < before + (size_t{8} << 20) ? 0 : 2;
  });
  EXPECT_EQ(run.status, 0) << "1: a frame failed or came out wrong, 2: more than 8 MiB left after the close";
}

TEST(Memory, ABitshuffleBlockOfSeveralFramesIsRefusedAndOneOfAFrameRead) {
  // Chunks of 4 frames of 512 x 512 16-bit pixels: blocks of one frame's
  // pixels decode frame by frame; a block of all four (2 MiB) would make each
  // reader decode the whole chunk for its frame, and fails every frame.
  struct Case {
    const char* block;
    bool refused;
  };
  for (const Case& c : {Case{"262144", false}, Case{"1048576", true}}) {
    SCOPED_TRACE(c.block);
    const fixture::Files files = fixture::make(
        std::string("memory-bitshuffle-block-") + c.block,
        {"--nxmx", "--no-mask", "--in-master", "--width", "512", "--height", "512", "--frames", "8", "--frames-per-file",
         "8", "--frames-per-chunk", "4", "--filter", "bitshuffle", "--bitshuffle-block", c.block, "--constant-frames",
         std::to_string(PIXEL)});
    int exact = 0, refused = 0;
    ASSERT_EQ(readFrames(
                  files, [](int t) { return t < 8 ? std::vector<int>{t + 1} : std::vector<int>{}; }, 512 * 512,
                  "bitshuffle blocks of 1048576 elements in chunks of frames of 262144 pixels: more than one frame to "
                  "a block",
                  exact, refused),
              0);
    EXPECT_EQ(exact, c.refused ? 0 : 8);
    EXPECT_EQ(refused, c.refused ? 8 : 0);
  }
}

size_t openDescriptors() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) count += entry.exists() ? 1 : 0;
  return count;
}

TEST(Descriptors, DataFilesTouchedWhileSixteenThreadsReadKeepTheStatedNumberOpen) {
  // Bitshuffle chunks of 3 frames in 4 data files, whose time of last change
  // moves again and again (as a touch or a writer's flush moves it) while
  // sixteen threads read every frame: each change opens the file anew, and
  // what was opened before must be closed once no reader needs it.
  const fixture::Files written = fixture::make(
      "descriptors-touched", {"--filter", "bitshuffle", "--width", "32", "--height", "24", "--frames", "48",
                              "--frames-per-file", "12", "--frames-per-chunk", "3"});
  fixture::Files files = written;
  files.dir = fixture::scratchDir("descriptors-touched");
  files.master = files.dir + "/" + written.value("master");
  std::filesystem::copy(written.dir, files.dir, std::filesystem::copy_options::recursive);
  const size_t before = openDescriptors();
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  ASSERT_EQ(getHeader(&header).errorFlag, 0);
  std::atomic<bool> done{false};
  std::atomic<int> failed{0};
  size_t most = 0;
  std::vector<std::string> dataFiles;
  for (const auto& entry : std::filesystem::directory_iterator(files.dir)) {
    if (entry.path().filename().string().rfind("data_", 0) == 0) dataFiles.push_back(entry.path());
  }
  ASSERT_EQ(dataFiles.size(), 4u);
  std::thread toucher([&] {
    while (!done.load()) {
      for (const std::string& path : dataFiles) utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
      most = std::max(most, openDescriptors());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  captureOutput([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        std::vector<int> frame(32 * 24 + 1);
        std::vector<int> info(5);
        for (int round = 0; round < 300; ++round) {
          for (int n = t + 1; n <= 48; n += THREADS) {
            int errorFlag = 1;
            plugin().getData(&n, nullptr, nullptr, frame.data(), info.data(), &errorFlag);
            if (errorFlag != 0) ++failed;
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  done = true;
  toucher.join();
  closeFile();
  // A frame whose file changed under its read may fail (with its line); most arrive.
  EXPECT_LT(failed.load(), THREADS * 300 * 3 / 2);
  // The stated bound: 128 files kept, and one for each frame being read.
  EXPECT_LE(most, before + 128 + THREADS) << "at most " << most - before << " open";
  EXPECT_LE(openDescriptors(), before);
}

}  // namespace
