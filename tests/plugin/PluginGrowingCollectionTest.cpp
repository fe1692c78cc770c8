// Collections still being written, read while the detector goes on: the
// master announces every frame, but the last data file holds fewer frames,
// some of its chunks are not written yet, a data file does not exist yet or
// ends in the middle of a chunk. The frames that are there arrive exactly,
// each frame that is not gives "TARVIC ERROR: CANNOT OPEN FRAME " and its
// number, and a data file that appears later is read from then on. The plugin
// keeps the data files it has opened until plugin_close, so a kept file that
// is then truncated, rewritten or replaced must be read as it is now.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fuzz/collection_driver.h"
#include "plugin/PluginCalls.h"
#include "support/expected_frames.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

constexpr int FRAMES = 20;

// Twenty frames announced, five per data file.
std::vector<std::string> argsWith(std::vector<std::string> args) {
  const std::vector<std::string> base{"--nimages", "20", "--frames-per-file", "5"};
  args.insert(args.begin(), base.begin(), base.end());
  return args;
}

fixture::Files copyOf(const fixture::Files& files, const std::string& name) {
  fixture::Files copy = files;
  copy.dir = fixture::scratchDir(name);
  copy.master = copy.dir + "/" + files.value("master");
  fs::copy(files.dir, copy.dir, fs::copy_options::recursive);
  return copy;
}

class GrowingCollection : public ::testing::Test {
 protected:
  void SetUp() override { closeFile(); }
  void TearDown() override { closeFile(); }

  // Opens the collection and reads its header, which announces all frames.
  void open(const fixture::Files& files) {
    ASSERT_EQ(openFile(files.master).errorFlag, 0);
    Header header;
    ASSERT_EQ(getHeader(&header).errorFlag, 0);
    ASSERT_EQ(header.numberOfFrames, FRAMES);
    mask_ = expected::hostMask(files);
  }

  // Reads the frames `from` to `to`: those in `absent` fail with the lines
  // `absentLines` and the frame's CANNOT OPEN line, the others arrive as
  // `written` (the writer's frames.bin) holds them.
  void expectFrames(const fixture::Files& written, int from, int to, const std::set<int>& absent,
                    const Lines& absentLines = {}) {
    const std::vector<char> stored = written.bytes("frames.bin");
    for (int n = from; n <= to; ++n) {
      SCOPED_TRACE("frame " + std::to_string(n));
      std::vector<int> frame(mask_.size(), UNTOUCHED);
      const CallResult result = getData(n, frame);
      if (absent.count(n) != 0) {
        EXPECT_EQ(result.errorFlag, -2);
        Lines lines = absentLines;
        lines.push_back("TARVIC ERROR: CANNOT OPEN FRAME " + std::to_string(n));
        expectLines(result.output.err, lines);
        EXPECT_EQ(frame, std::vector<int>(frame.size(), UNTOUCHED));
      } else {
        ASSERT_EQ(result.errorFlag, 0) << ::testing::PrintToString(result.output.err);
        EXPECT_EQ(frame, expected::hostFrame(written, stored, mask_, n));
      }
    }
  }

  std::vector<int> mask_;
};

std::set<int> range(int from, int to) {
  std::set<int> numbers;
  for (int n = from; n <= to; ++n) numbers.insert(n);
  return numbers;
}

// Frame 20's chunk in the last data file of an unfiltered collection, whose
// chunks hold the frame as frames.bin does: the byte in its middle.
size_t middleOfLastChunk(const fixture::Files& files) {
  const std::vector<char> frames = files.bytes("frames.bin");
  const size_t frameSize = frames.size() / FRAMES;
  const std::vector<char> data = files.bytes("data_000004.h5");
  const auto chunk = std::search(data.begin(), data.end(), frames.end() - static_cast<long>(frameSize), frames.end());
  if (chunk == data.end()) throw std::runtime_error("frame 20 not found in data_000004.h5");
  return static_cast<size_t>(chunk - data.begin()) + frameSize / 2;
}

TEST_F(GrowingCollection, FramesNotYetInTheLastDataFileCannotBeOpenedTheOthersArrive) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // 18 frames written: the fourth data file holds 3 of its 5. Or all 20
  // allocated in the shape, the last three chunks not yet written, for each
  // chunk index the detector's files use.
  const Case cases[] = {
      {"short_last_file", {"--frames", "18"}},
      {"unwritten_extensible", {"--frames", "20", "--index", "extensible", "--unwritten-frames", "18,19,20"}},
      {"unwritten_fixed", {"--frames", "20", "--index", "fixed", "--unwritten-frames", "18,19,20"}},
      {"unwritten_btree2", {"--frames", "20", "--index", "btree2", "--unwritten-frames", "18,19,20"}},
      {"unwritten_btree1_lz4",
       {"--frames", "20", "--index", "btree1", "--filter", "lz4", "--unwritten-frames", "18,19,20"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fixture::Files files = fixture::make(std::string("growing-") + c.name, argsWith(c.args));
    open(files);
    const std::set<int> absent = std::string(c.name) == "short_last_file" ? range(19, 20) : range(18, 20);
    expectFrames(files, 1, FRAMES, absent);
    closeFile();
  }
}

TEST_F(GrowingCollection, ADataFileNotYetCreatedIsReadOnceItAppears) {
  const std::vector<std::string> args{"--frames", "20", "--filter", "bitshuffle"};
  const fixture::Files complete = fixture::make("growing-complete", argsWith(args));
  std::vector<std::string> missing = args;
  missing.insert(missing.end(), {"--missing-data-file", "4"});
  const fixture::Files files = copyOf(fixture::make("growing-missing-4", argsWith(missing)), "growing-missing-4");
  ASSERT_FALSE(fs::exists(files.dir + "/data_000004.h5"));

  open(files);
  expectFrames(files, 1, FRAMES, range(16, 20), {NO_SUCH_FILE_LINE, RESOLVE_LINE});
  // The detector writes the file while the host goes on: no new open, no new header.
  fs::copy_file(complete.dir + "/data_000004.h5", files.dir + "/data_000004.h5");
  expectFrames(complete, 14, FRAMES, {});
}

// The last data file cut in the middle of the chunk of frame 20, as a copy
// made while the detector writes it: the chunk reaches past the end of the
// file, so frame 20 cannot be opened; the frames before it are complete.
TEST_F(GrowingCollection, ADataFileEndingInTheMiddleOfAChunkDeliversTheFramesBeforeIt) {
  for (const char* index : {"btree1", "extensible", "fixed"}) {
    SCOPED_TRACE(index);
    const std::string name = std::string("growing-cut-") + index;
    const fixture::Files files =
        copyOf(fixture::make(name, argsWith({"--frames", "20", "--index", index})), name);
    const std::vector<char> data = files.bytes("data_000004.h5");
    collection::writeFile(files.dir + "/data_000004.h5", data.data(), middleOfLastChunk(files));

    open(files);
    expectFrames(files, 1, FRAMES, {20});
    closeFile();
  }
}

// Every data file read once, so that the plugin holds all of them; then the
// files change under it, with no new open and no new header. Frames of
// 128 KiB, so that a cut takes whole pages away from the mapping.
TEST_F(GrowingCollection, AKeptDataFileIsReadAsItIsNowTruncatedRewrittenOrReplaced) {
  const fixture::Files complete = fixture::make(
      "growing-kept", argsWith({"--frames", "20", "--width", "256", "--height", "256"}));
  const fixture::Files files = copyOf(complete, "growing-kept");
  open(files);
  expectFrames(files, 1, FRAMES, {});

  // Cut in place in the middle of frame 20's chunk (the same inode, shorter):
  // pages of the kept mapping now lie past the end of the file. No SIGBUS:
  // frame 20 is gone, the frames before it arrive.
  const std::string last = files.dir + "/data_000004.h5";
  fs::resize_file(last, middleOfLastChunk(files));
  expectFrames(files, 16, FRAMES, {20});

  // Written again in place, whole: frame 20 is back.
  const std::vector<char> whole = complete.bytes("data_000004.h5");
  collection::writeFile(last, whole.data(), whole.size());
  expectFrames(files, 16, FRAMES, {});

  // Replaced by another file (a new inode at the same path): the second data
  // file now holds what the third holds, and frames 6 to 10 arrive as 11 to 15.
  const std::string second = files.dir + "/data_000002.h5";
  fs::copy_file(files.dir + "/data_000003.h5", second + ".new");
  fs::rename(second + ".new", second);
  const std::vector<char> stored = files.bytes("frames.bin");
  for (int n = 6; n <= 10; ++n) {
    std::vector<int> frame(mask_.size(), UNTOUCHED);
    ASSERT_EQ(getData(n, frame).errorFlag, 0) << "frame " << n;
    EXPECT_EQ(frame, expected::hostFrame(files, stored, mask_, n + 5)) << "frame " << n;
  }

  // Removed: its frames cannot be opened, the others still arrive.
  fs::remove(second);
  expectFrames(files, 1, 15, range(6, 10), {NO_SUCH_FILE_LINE, RESOLVE_LINE});
}

}  // namespace
