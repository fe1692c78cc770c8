// Collections read while the detector still writes them, by a writer in
// HDF5's single-writer/multiple-reader (SWMR) mode in another process (the
// real HDF5 library): each data file stays open, flagged in its superblock,
// while its frames are appended and flushed one by one. What has been flushed
// is read exactly, a frame not yet written fails alone with "TARVIC ERROR:
// CANNOT OPEN FRAME " and its number, and arrives once written, within the
// same open collection: no new plugin_open, no new plugin_get_header; also
// through a virtual dataset in the master that maps the growing data files.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "plugin/PluginCalls.h"
#include "support/expected_frames.h"
#include "support/fixtures.h"
#include "support/live_writer.h"

namespace {

using Lines = std::vector<std::string>;

class LiveCollection : public ::testing::Test {
 protected:
  void SetUp() override { closeFile(); }
  void TearDown() override { closeFile(); }

  // Opens the writer's collection and reads its header, which announces all frames.
  void open(const fixture::LiveWriter& writer) {
    const fixture::Files& files = writer.files();
    ASSERT_EQ(openFile(files.master).errorFlag, 0);
    Header header;
    const CallResult result = getHeader(&header);
    ASSERT_EQ(result.errorFlag, 0) << ::testing::PrintToString(result.output.err);
    EXPECT_EQ(header.numberOfFrames, writer.frames());
    mask_ = expected::hostMask(files);
    stored_ = files.bytes("frames.bin");
  }

  // Frames 1 to `written` arrive exactly; the others, to the last, fail with
  // the CANNOT OPEN line alone, or after the lines `missingFileLines` when they
  // lie in a data file not yet created.
  void expectWritten(const fixture::LiveWriter& writer, int written, int firstInMissingFile = 0,
                     const Lines& missingFileLines = {}) {
    for (int n = 1; n <= writer.frames(); ++n) {
      SCOPED_TRACE("frame " + std::to_string(n) + " with " + std::to_string(written) + " written");
      std::vector<int> frame(mask_.size(), UNTOUCHED);
      const CallResult result = getData(n, frame);
      if (n <= written) {
        ASSERT_EQ(result.errorFlag, 0) << ::testing::PrintToString(result.output.err);
        EXPECT_EQ(frame, expected::hostFrame(writer.files(), stored_, mask_, n));
        continue;
      }
      EXPECT_EQ(result.errorFlag, -2);
      Lines lines = firstInMissingFile != 0 && n >= firstInMissingFile ? missingFileLines : Lines{};
      lines.push_back("TARVIC ERROR: CANNOT OPEN FRAME " + std::to_string(n));
      expectLines(result.output.err, lines);
      EXPECT_EQ(frame, std::vector<int>(frame.size(), UNTOUCHED));
    }
  }

  std::vector<int> mask_;
  std::vector<char> stored_;
};

const Lines NO_FILE_YET{NO_SUCH_FILE_LINE, RESOLVE_LINE};

// Ten frames, five per data file, in the filters and chunk indexes detectors
// write while readers read.
TEST_F(LiveCollection, FramesFlushedSoFarArriveLaterOnesOnceWritten) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"unfiltered", {}},
      {"bitshuffle", {"--filter", "bitshuffle"}},
      {"lz4_btree2", {"--filter", "lz4", "--index", "btree2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--frames", "10", "--frames-per-file", "5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Seven frames flushed: the first data file complete and closed, the
    // second still open with two.
    fixture::LiveWriter writer(std::string("live-") + c.name, args, 7);
    open(writer);
    expectWritten(writer, 7);
    writer.allow(9);
    expectWritten(writer, 9);
    writer.finish();
    expectWritten(writer, 10);
    closeFile();
  }
}

// The header taken while the first data file is still open: frames per data
// file are then what it holds so far, and only once its writer has closed it
// do the frames after it map to the right data file.
TEST_F(LiveCollection, TheFirstDataFileStillOpenAtTheHeaderSettlesOnceClosed) {
  fixture::LiveWriter writer("live-first-open", {"--frames", "12", "--frames-per-file", "5"}, 2);
  open(writer);
  expectWritten(writer, 2);
  writer.allow(5);  // the first data file full, but still open
  expectWritten(writer, 5);
  writer.allow(7);  // the first data file closed, the second open with two frames
  expectWritten(writer, 7, 11, NO_FILE_YET);
  writer.finish();
  expectWritten(writer, 12);
}

// The master file itself grows past what plugin_open mapped.
TEST_F(LiveCollection, FramesWrittenIntoTheMasterArriveOnceWritten) {
  fixture::LiveWriter writer("live-master", {"--frames", "8", "--in-master", "--width", "64", "--height", "48"}, 2);
  open(writer);
  expectWritten(writer, 2);
  writer.allow(6);
  expectWritten(writer, 6);
  writer.finish();
  expectWritten(writer, 8);
}

TEST_F(LiveCollection, AHeaderAskedBeforeTheFirstDataFileExistsFailsAndSucceedsOnceItHoldsAFrame) {
  fixture::LiveWriter writer("live-empty-first", {"--frames", "4", "--frames-per-file", "2"}, 0);
  // No data file exists before the first frame is due.
  ASSERT_EQ(openFile(writer.files().master).errorFlag, 0);
  Header header;
  EXPECT_EQ(getHeader(&header).errorFlag, -4);
  closeFile();
  writer.allow(1);
  open(writer);
  expectWritten(writer, 1);
  writer.finish();
  expectWritten(writer, 4);
}

// An NXmx master written before any data file exists, its /entry/data/data a
// virtual dataset of every frame with one fixed mapping per data file (three
// frames each, the last one): a data file not yet created fails all its
// frames, one still growing gives what it holds so far, and each frame
// arrives once flushed.
TEST_F(LiveCollection, AVirtualDatasetOverDataFilesStillBeingWrittenGivesEachFrameOnceFlushed) {
  fixture::LiveWriter writer(
      "live-vds", {"--nxmx", "--vds", "data-files", "--frames", "7", "--frames-per-file", "3", "--filter", "bitshuffle"},
      0);
  open(writer);
  const Lines noFileYet{NO_SUCH_FILE_LINE};
  expectWritten(writer, 0, 1, noFileYet);
  writer.allow(2);  // the first data file open with two frames
  expectWritten(writer, 2, 4, noFileYet);
  writer.allow(4);  // the first closed, the second open with one frame
  expectWritten(writer, 4, 7, noFileYet);
  writer.allow(7);  // the last data file created with its one frame, still open
  expectWritten(writer, 7);
  writer.finish();
  expectWritten(writer, 7);
}

// The master's /entry/data/data one unlimited mapping of blocks of three
// frames over frames_%b.h5, which reaches only the blocks whose data file
// exists: at the header, only the first, with two frames. The frames of the
// blocks created later lie beyond what the header saw, and arrive all the same.
TEST_F(LiveCollection, AnUnlimitedVirtualDatasetReachesTheBlocksCreatedAfterTheHeader) {
  fixture::LiveWriter writer("live-vds-unlimited", {"--vds", "unlimited", "--frames", "7", "--frames-per-file", "3"},
                             2);
  open(writer);
  expectWritten(writer, 2);
  writer.allow(4);  // the second block's data file created with its first frame
  expectWritten(writer, 4);
  writer.allow(6);
  expectWritten(writer, 6);
  writer.finish();  // the last block created, every data file closed
  expectWritten(writer, 7);
}

}  // namespace

// In the suite that the ThreadSanitizer build runs. 30 frames of 4 per data
// file, flushed a few milliseconds apart; the header is read while the first
// data file holds one frame. Through a virtual dataset with an unlimited
// mapping the threads also make its plan again, all at once.
TEST(Concurrency, EightThreadsReadingEveryFrameWhileTheWriterFlushesNeverGetAWrongFrame) {
  constexpr int THREADS = 8;
  for (const char* vds : {"", "unlimited"}) {
    SCOPED_TRACE(vds);
    closeFile();
    std::vector<std::string> args{"--frames", "30", "--frames-per-file", "4", "--filter", "bitshuffle"};
    if (*vds != '\0') args.insert(args.end(), {"--vds", vds});
    fixture::LiveWriter writer(std::string("live-concurrent") + vds, args, 1, 0.003);
    const fixture::Files& files = writer.files();
    ASSERT_EQ(openFile(files.master).errorFlag, 0);
    Header header;
    ASSERT_EQ(getHeader(&header).errorFlag, 0);
    const std::vector<int> mask = expected::hostMask(files);
    const std::vector<char> stored = files.bytes("frames.bin");
    std::vector<std::vector<int>> expected;
    for (int n = 1; n <= writer.frames(); ++n) expected.push_back(expected::hostFrame(files, stored, mask, n));

    std::atomic<bool> written{false};
    std::atomic<int> wrong{0};
    std::atomic<int> delivered{0};
    std::atomic<int> missingAtTheEnd{0};
    // Every thread reads every frame, again and again while the writer writes,
    // then once more after it has closed the last file.
    auto reader = [&](int thread) {
      std::vector<int> frame(mask.size());
      std::vector<int> info(5);
      for (bool last = false; !last;) {
        last = written.load();
        for (int k = 0; k < writer.frames(); ++k) {
          int n = (k + 5 * thread) % writer.frames() + 1;
          int errorFlag = 1;
          plugin().getData(&n, nullptr, nullptr, frame.data(), info.data(), &errorFlag);
          if (errorFlag == 0) {
            ++delivered;
            if (frame != expected[static_cast<size_t>(n - 1)]) ++wrong;
          } else if (errorFlag != -2) {
            ++wrong;
          } else if (last) {
            ++missingAtTheEnd;
          }
        }
      }
    };
    captureOutput([&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < THREADS; ++t) threads.emplace_back(reader, t);
      writer.finish();
      written = true;
      for (std::thread& thread : threads) thread.join();
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(missingAtTheEnd.load(), 0);
    EXPECT_GT(delivered.load(), THREADS * writer.frames());  // frames were also read while written
    closeFile();
  }
}
