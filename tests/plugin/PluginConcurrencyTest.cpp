// The host reads frames on many threads at once, after opening the file and
// reading the header on one, while the data files are replaced under it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "plugin/PluginCalls.h"
#include "support/expected_frames.h"
#include "support/fixtures.h"

namespace {

constexpr int THREADS = 16;

// A copy of the collection `written`, of its own, in the scratch folder `name`.
fixture::Files copyOf(const fixture::Files& written, const std::string& name) {
  fixture::Files files = written;
  files.dir = fixture::scratchDir(name);
  files.master = files.dir + "/" + written.value("master");
  std::filesystem::copy(written.dir, files.dir, std::filesystem::copy_options::recursive);
  return files;
}

// Opens `files` anew and reads its header.
void openWithHeader(const fixture::Files& files) {
  closeFile();
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  ASSERT_EQ(getHeader(&header).errorFlag, 0);
}

TEST(Concurrency, SixteenThreadsReadingAtOnceEachGetTheirFrameExactly) {
  // 40 frames in data files of 7: frames 1 and 17 in the same data file, frames 7 and 8
  // lie in different files.
  const fixture::Files written = fixture::make(
      "concurrency", {"--filter", "bitshuffle", "--width", "24", "--height", "20", "--frames", "40", "--frames-per-file", "7"});
  // A copy of its own, whose data files are replaced while the threads read.
  const fixture::Files files = copyOf(written, "concurrency");
  ASSERT_NO_FATAL_FAILURE(openWithHeader(files));
  const std::vector<int> mask = expected::hostMask(files);
  const std::vector<char> stored = files.bytes("frames.bin");
  std::vector<std::vector<int>> frames;
  for (int n = 1; n <= 40; ++n) frames.push_back(expected::hostFrame(files, stored, mask, n));

  // Each thread reads, in turn: the same frame as every other thread; a frame
  // of its own; a frame in the data file of another thread's; a frame that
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
  // Meanwhile every data file is replaced again and again by an identical
  // copy (a new inode at the same path), so that the kept files are mapped
  // anew while other threads read them.
  std::atomic<bool> reading{true};
  auto replacer = [&] {
    for (int round = 0; reading.load(); ++round) {
      const std::string name = files.dir + "/data_00000" + std::to_string(round % 6 + 1) + ".h5";
      std::filesystem::copy_file(name, name + ".new", std::filesystem::copy_options::overwrite_existing);
      std::filesystem::rename(name + ".new", name);
    }
  };
  Output output = captureOutput([&] {
    std::thread replacing(replacer);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) threads.emplace_back(reader, t);
    for (std::thread& thread : threads) thread.join();
    reading = false;
    replacing.join();
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(refused.load(), THREADS);
  EXPECT_EQ(output.err, std::vector<std::string>(THREADS, "TARVIC ERROR: Framenumbers start from 1"));
  closeFile();
}

TEST(Concurrency, LinesOfFramesFailingOnSixteenThreadsComeOutWhole) {
  // 40 frames in data files of 4: files 3 to 5 are missing (frames 9 to 20),
  // file 7 is not an HDF5 file (frames 25 to 28). Every thread reads every
  // frame, so that the lines of the failing ones are written at once from
  // many threads: each must come out whole, and all of them exactly as often
  // as the frames call for.
  const fixture::Files written = fixture::make(
      "concurrency-broken", {"--width", "8", "--height", "6", "--frames", "40", "--frames-per-file", "4"});
  const std::string dir = fixture::scratchDir("concurrency-broken");
  std::filesystem::copy(written.dir, dir, std::filesystem::copy_options::recursive);
  for (int k = 3; k <= 5; ++k) std::filesystem::remove(dir + "/data_00000" + std::to_string(k) + ".h5");
  std::ofstream(dir + "/data_000007.h5", std::ios::trunc) << "not the frames of a detector\n";
  closeFile();
  ASSERT_EQ(openFile(dir + "/" + written.value("master")).errorFlag, 0);
  Header header;
  ASSERT_EQ(getHeader(&header).errorFlag, 0);
  ASSERT_EQ(header.numberOfFrames, 40);

  std::atomic<int> waiting{THREADS};
  std::atomic<int> unexpected{0};
  auto reader = [&](int thread) {
    waiting.fetch_sub(1);
    while (waiting.load() > 0) std::this_thread::yield();
    std::vector<int> frame(static_cast<size_t>(header.width * header.height));
    std::vector<int> info(5);
    for (int i = 0; i < 40; ++i) {
      int n = (i + 5 * thread) % 40 + 1;
      int errorFlag = 1;
      plugin().getData(&n, nullptr, nullptr, frame.data(), info.data(), &errorFlag);
      const bool fails = (n >= 9 && n <= 20) || (n >= 25 && n <= 28);
      if (errorFlag != (fails ? -2 : 0)) ++unexpected;
    }
  };
  Output output = captureOutput([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) threads.emplace_back(reader, t);
    for (std::thread& thread : threads) thread.join();
  });
  EXPECT_EQ(unexpected.load(), 0);

  std::vector<std::string> expected;
  for (int t = 0; t < THREADS; ++t) {
    for (int n = 9; n <= 20; ++n) {
      expected.insert(expected.end(), {NO_SUCH_FILE_LINE, "exception during path resolve: Cannot open file",
                                       "TARVIC ERROR: CANNOT OPEN FRAME " + std::to_string(n)});
    }
    for (int n = 25; n <= 28; ++n) {
      expected.insert(expected.end(), {"exception during path resolve: not an HDF5 file",
                                       "TARVIC ERROR: CANNOT OPEN FRAME " + std::to_string(n)});
    }
  }
  std::vector<std::string> lines = output.err;
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  closeFile();
}

TEST(Concurrency, SixteenThreadsReadingInterleavedFramesOfChunksOfFourShareTheirDecoding) {
  // 64 frames in chunks of 4 frames. Thread t reads frames t + 1, t + 17,
  // ..., as the host's threads do, twice: four threads at once want each
  // chunk. LZ4 chunks are decoded whole, once, in the shared cache; of the
  // bitshuffle ones (blocks of 4096 pixels across the frames of 3072) the
  // stored bytes are read once and each thread decodes its frame's blocks.
  // Of the LZ4 chunks the one of frames 9 to 12 is damaged (its block's
  // stored size made shorter than the block): each of its frames fails alone.
  struct Case {
    const char* filter;
    bool damaged;
  };
  for (const Case& c : {Case{"lz4", true}, Case{"bitshuffle", false}}) {
    SCOPED_TRACE(c.filter);
    const std::string name = std::string("concurrency-chunks-") + c.filter;
    const fixture::Files written = fixture::make(
        name, {"--filter", c.filter, "--width", c.damaged ? "24" : "64", "--height", c.damaged ? "20" : "48",
               "--frames", "64", "--frames-per-file", "64", "--frames-per-chunk", "4"});
    const fixture::Files files = copyOf(written, name);
    if (c.damaged) {
      // Each chunk's header: 3840 decoded bytes in blocks of 3840, big-endian.
      std::vector<char> data = files.bytes("data_000001.h5");
      const std::string chunkHeader("\0\0\0\0\0\0\x0f\0\0\0\x0f\0", 12);
      auto chunk = data.begin();
      for (int k = 0; k < 3; ++k) {
        chunk = std::search(k == 0 ? chunk : chunk + 1, data.end(), chunkHeader.begin(), chunkHeader.end());
      }
      ASSERT_NE(chunk, data.end());
      chunk[14] = '\x0e';
      std::ofstream(files.dir + "/data_000001.h5", std::ios::binary)
          .write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    ASSERT_NO_FATAL_FAILURE(openWithHeader(files));
    const std::vector<int> mask = expected::hostMask(files);
    const std::vector<char> stored = files.bytes("frames.bin");

    std::atomic<int> waiting{THREADS};
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    auto reader = [&](int thread) {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      std::vector<int> frame(mask.size() + 1, UNTOUCHED);
      std::vector<int> info(5);
      for (int round = 0; round < 2; ++round) {
        for (int n = thread + 1; n <= 64; n += THREADS) {
          int errorFlag = 1;
          plugin().getData(&n, nullptr, nullptr, frame.data(), info.data(), &errorFlag);
          if (c.damaged && n >= 9 && n <= 12) {
            failed += errorFlag != 0 ? 1 : 0;
          } else if (errorFlag != 0 || std::vector<int>(frame.begin(), frame.end() - 1) !=
                                           expected::hostFrame(files, stored, mask, n)) {
            ++wrong;
          }
          if (frame.back() != UNTOUCHED) ++wrong;
        }
      }
    };
    Output output = captureOutput([&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < THREADS; ++t) threads.emplace_back(reader, t);
      for (std::thread& thread : threads) thread.join();
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), c.damaged ? 8 : 0);
    // Each failing frame's line, whole, once for each read of it.
    std::map<int, int> lines;
    for (const std::string& line : output.err) {
      if (line.empty()) continue;
      const std::string prefix = "TARVIC ERROR: CANNOT READ FRAME ";
      ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
      ++lines[std::stoi(line.substr(prefix.size()))];
    }
    const std::map<int, int> expectedLines = c.damaged ? std::map<int, int>{{9, 2}, {10, 2}, {11, 2}, {12, 2}}
                                                       : std::map<int, int>{};
    EXPECT_EQ(lines, expectedLines);
    closeFile();
  }
}

TEST(Concurrency, ThreadsReadingVirtualFramesShareOnePlan) {
  // A virtual dataset over another one over data files: the plan of the
  // inner one is made by whichever thread needs it first.
  const fixture::Files files = fixture::make(
      "concurrency-vds", {"--nxmx", "--vds", "nested", "--filter", "bitshuffle", "--frames", "20", "--frames-per-file", "3"});
  closeFile();
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  ASSERT_EQ(getHeader(&header).errorFlag, 0);
  ASSERT_EQ(header.numberOfFrames, 20);
  const std::vector<int> mask = expected::hostMask(files);
  const std::vector<char> stored = files.bytes("frames.bin");
  std::atomic<int> waiting{THREADS};
  std::atomic<int> wrong{0};
  auto reader = [&](int thread) {
    waiting.fetch_sub(1);
    while (waiting.load() > 0) std::this_thread::yield();
    std::vector<int> frame(mask.size());
    std::vector<int> info(5);
    for (int i = 0; i < 20; ++i) {
      int n = (i + thread) % 20 + 1;
      int errorFlag = 1;
      plugin().getData(&n, nullptr, nullptr, frame.data(), info.data(), &errorFlag);
      if (errorFlag != 0 || frame != expected::hostFrame(files, stored, mask, n)) ++wrong;
    }
  };
  Output output = captureOutput([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) threads.emplace_back(reader, t);
    for (std::thread& thread : threads) thread.join();
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(output.err, std::vector<std::string>{});
  closeFile();
}

}  // namespace
