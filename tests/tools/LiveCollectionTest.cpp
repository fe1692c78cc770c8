// tarvic on a collection the detector is still writing, by a writer in HDF5's
// single-writer/multiple-reader mode in another process: what info says of
// the data files still being written, and verify --follow reading the frames
// as they arrive.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/live_writer.h"
#include "tools/RunCommand.h"

namespace {

TEST(LiveInfo, SaysWhichDataFilesAreStillWrittenAndWhatTheyHoldSoFar) {
  fixture::LiveWriter writer("live-info", {"--frames", "12", "--frames-per-file", "5"}, 3);
  const std::string& master = writer.files().master;
  // While the first data file is written, the frames per file are not known.
  CommandResult result = runTarvic({"info", master});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(field(result.out, "frames"), "12");
  EXPECT_EQ(field(result.out, "frames per file"), "3 so far (the first data file is still being written)");
  EXPECT_EQ(field(result.out, "data files"),
            "3 linked, 1 present (1 still being written), 2 not written yet, 0 missing");
  EXPECT_EQ(field(result.out, "data_000001"), "data_000001.h5, 3 frames so far, still being written");
  EXPECT_EQ(field(result.out, "data_000002"), "data_000002.h5, not written yet");

  writer.allow(8);
  result = runTarvic({"info", master});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(field(result.out, "frames per file"), "5");
  EXPECT_EQ(field(result.out, "data files"),
            "3 expected, 2 present (1 still being written), 1 not written yet, 0 missing");
  EXPECT_EQ(field(result.out, "data_000001"), "data_000001.h5, 5 frames");
  EXPECT_EQ(field(result.out, "data_000002"), "data_000002.h5, 3 frames so far (5 expected), still being written");
  EXPECT_EQ(field(result.out, "data_000003"), "data_000003.h5, not written yet");

  writer.finish();
  result = runTarvic({"info", master});
  EXPECT_EQ(field(result.out, "data files"), "3 expected, 3 present, 0 missing");
  EXPECT_EQ(field(result.out, "data_000003"), "data_000003.h5, 2 frames");
}

TEST(LiveVerify, FollowReadsEveryFrameAsItIsWritten) {
  // Started before the first data file exists: the header is asked for again
  // until it can be read. The writer goes on by itself, a frame every 20 ms.
  fixture::LiveWriter writer("live-follow", {"--frames", "12", "--frames-per-file", "5", "--filter", "bitshuffle"}, 0,
                             0.02);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    writer.release();
  });
  const CommandResult result = runTarvic({"verify", writer.files().master, "--follow", "--threads", "3"});
  releaser.join();
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, "frames read:    12 of 12\nframes failed:  0\nfollowed:       every frame read\n"))
      << result.out;
  EXPECT_TRUE(contains(result.err, "verify: 100%  12 read, 12 written of 12 frames")) << result.err;
  EXPECT_FALSE(contains(result.err, "TARVIC ERROR")) << "frames not yet written are asked for again, quietly";
}

TEST(LiveVerify, FollowStopsWhenNothingIsWrittenForTheTimeout) {
  // The writer stops after seven of ten frames, the second data file open.
  fixture::LiveWriter writer("live-stalled", {"--frames", "10", "--frames-per-file", "5"}, 7);
  const CommandResult result = runTarvic({"verify", writer.files().master, "--follow", "--timeout", "0.3"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.out, "frames read:    7 of 10\nframes failed:  3 (8-10)\n"
                                   "followed:       stopped: no frame read or written for 0.3 s\n"))
      << result.out;
  EXPECT_TRUE(contains(result.out, "frame 8 (error code -2):\n  TARVIC ERROR: CANNOT OPEN FRAME 8\n")) << result.out;
}

TEST(LiveVerify, FollowOfAFinishedCollectionEndsAfterOnePass) {
  // No file still written and every frame announced in the data sets' extents,
  // but frame 3's chunk never written: nothing more will come.
  const fixture::Files files =
      fixture::make("live-finished", {"--frames", "4", "--frames-per-file", "2", "--unwritten-frames", "3"});
  const CommandResult result = runTarvic({"verify", files.master, "--follow"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.out, "frames read:    3 of 4\nframes failed:  1 (3)\nfollowed:       the writer has "
                                   "finished; the frames that failed are not written or cannot be read\n"))
      << result.out;
}

}  // namespace
