// A frame's plan as the open collection makes it: the chunks and placements
// that make a frame, and for a frame that cannot be read, why, naming the
// file as the master names it, with the failure a read of the frame throws.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "data/Collection.h"
#include "support/fixtures.h"

namespace {

// What a read of frame `n` throws: its kind and reason, or "" when it reads.
std::string readFailure(const Collection& collection, int n) {
  struct Discard final : ElementSink {
    std::vector<char> room;
    char* place(size_t, size_t count) override {
      room.resize(count * 8);
      return room.data();
    }
    void put(size_t, size_t, const char*) override {}
  } sink;
  try {
    collection.readFrame(n, &sink);
    return "";
  } catch (const FrameError& error) {
    return std::to_string(error.kind) + " " + std::to_string(error.frame) + " " + error.what();
  }
}

std::string planFailure(const FramePlan& plan) {
  if (!plan.failure) return "";
  try {
    std::rethrow_exception(plan.failure);
  } catch (const FrameError& error) {
    return std::to_string(error.kind) + " " + std::to_string(error.frame) + " " + error.what();
  } catch (...) {
    return "not a FrameError";
  }
}

TEST(FramePlan, OfATiledFramePlacesEveryPixelOnceFromTheDataFileThatHoldsIt) {
  const fixture::Files files = fixture::make("frame-plan-tiles", {"--width", "40", "--height", "24", "--tile", "16", "16",
                                                                  "--frames", "4", "--frames-per-file", "2"});
  Collection collection(files.master);
  collection.readHeader();
  const FramePlan plan = collection.plan(3);
  EXPECT_EQ(plan.trouble, FramePlan::Trouble::NONE);
  EXPECT_FALSE(plan.failure);
  EXPECT_EQ(plan.troubleFile, "data_000002.h5");
  ASSERT_EQ(plan.sources.size(), 1u);
  const SourcePlan& source = plan.sources.front();
  // 40 x 24 in tiles of 16 x 16: 3 across (the last an edge tile), 2 down.
  ASSERT_EQ(source.chunks.size(), 6u);
  std::vector<int> covered(40 * 24, 0);
  for (const PlannedChunk& chunk : source.chunks) {
    EXPECT_TRUE(chunk.written);
    EXPECT_EQ(chunk.offset[0], 0u) << "frame 3 is the first of the second data file";
    for (const Placement& p : chunk.placements) {
      EXPECT_EQ(p.from.rows, p.to.rows);
      EXPECT_EQ(p.from.columns, p.to.columns);
      for (size_t r = 0; r < p.to.rows; ++r) {
        for (size_t c = 0; c < p.to.columns; ++c) ++covered[(p.to.row + r) * 40 + p.to.column + c];
      }
    }
  }
  EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), 40 * 24);
  ASSERT_EQ(plan.files.size(), 1u);
  EXPECT_EQ(std::filesystem::path(plan.files.front().path()).filename(), "data_000002.h5");
}

TEST(FramePlan, SaysWhyAFrameCannotBeReadWithTheLineItsReadGives) {
  // 5 frames, 2 to a data file: the third holds one; no fourth is linked.
  const fixture::Files short_ = fixture::make("frame-plan-short", {"--frames", "5", "--frames-per-file", "2"});
  const fixture::Files missing =
      fixture::make("frame-plan-missing", {"--frames", "4", "--frames-per-file", "2", "--missing-data-file", "2"});
  const fixture::Files unwritten =
      fixture::make("frame-plan-unwritten", {"--frames", "4", "--frames-per-file", "4", "--unwritten-frames", "3"});
  struct Case {
    const fixture::Files& files;
    int frame;
    FramePlan::Trouble trouble;
    std::string file;
    std::string reason;
  };
  const std::vector<Case> cases{
      {short_, 6, FramePlan::Trouble::PAST_FRAMES, "data_000003.h5", "the file holds 1 frame"},
      {short_, 7, FramePlan::Trouble::NOT_LINKED, "/entry/data/data_000004", "no link in the master file"},
      {missing, 3, FramePlan::Trouble::FILE_NOT_OPENED, "data_000002.h5", "Cannot open file"},
      {unwritten, 3, FramePlan::Trouble::NOT_WRITTEN, "data_000001.h5", "frame not written yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.dir + " frame " + std::to_string(c.frame));
    Collection collection(c.files.master);
    collection.readHeader();
    const FramePlan plan = collection.plan(c.frame);
    EXPECT_EQ(plan.trouble, c.trouble);
    EXPECT_EQ(plan.troubleFile, c.file);
    EXPECT_EQ(plan.reason, c.reason);
    const std::string failure = readFailure(collection, c.frame);
    EXPECT_EQ(failure, std::to_string(FrameError::NOT_AVAILABLE) + " " + std::to_string(c.frame) + " ");
    EXPECT_EQ(planFailure(plan), failure);
  }
}

}  // namespace
