/*
 * Checks the text a Progress writes for a scripted run, both as plain lines and as a bar redrawn
 * on a terminal. progressText gives a Progress the descriptor of a temporary file, runs the test's
 * steps on it and returns what reached the file; the tests then split that into lines or look for
 * whole pictures of the bar. Whether the output counts as a terminal is an argument, so the tests
 * need no real one.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tools/OutputCapture.h"
#include "tools/Progress.h"
#include "tools/RunCommand.h"

namespace {

// Everything a Progress writes, through a temporary file.
template <typename Steps>
std::string progressText(bool terminal, size_t total, Steps steps) {
  FILE* file = std::tmpfile();
  {
    // The inner block ends the Progress before the file is read, so anything its destruction
    // writes is part of the text too.
    Progress progress(fileno(file), terminal, total);
    steps(progress);
  }
  std::string text;
  std::rewind(file);
  // `c` is an int so that EOF stays distinct from a byte of value 0xff.
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  std::fclose(file);
  return text;
}

TEST(Progress, ElsewhereThanOnATerminalWritesALineAtEveryTenth) {
  const std::string text = progressText(false, 50, [](Progress& progress) {
    // A tenth of 50 is 5 frames, so these 51 looks and the finish must give ten lines: none for 0,
    // and no second one for 50.
    for (size_t done = 0; done <= 50; ++done) progress.show(done, done / 20);
    progress.finish(50, 2, 1.0);
  });
  const std::vector<std::string> lines = splitLines(text);
  ASSERT_EQ(lines.size(), 10u) << text;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string percent = std::to_string((i + 1) * 10) + "%";
    EXPECT_EQ(lines[i].rfind("verify: ", 0), 0u) << lines[i];
    EXPECT_TRUE(contains(lines[i], percent + "  " + std::to_string((i + 1) * 5) + " of 50 frames")) << lines[i];
  }
  EXPECT_TRUE(contains(lines.back(), "50 of 50 frames, 2 failed")) << lines.back();
  EXPECT_FALSE(contains(text, "\r"));
}

// A quick run is looked at only now and then: the tenths passed between two
// looks get their lines all the same, a run of fewer than ten frames one per
// frame, and the last line has the summary's rate.
TEST(Progress, ElsewhereWritesEveryTenthPassedBetweenLooksAndEndsAtTheSummarysRate) {
  struct Case {
    size_t total;
    std::vector<size_t> looks;
    std::vector<std::string> counts;  // " N of TOTAL frames" of each line
  };
  for (const Case& c : {Case{50, {0, 31}, {"5", "10", "15", "20", "25", "30", "35", "40", "45", "50"}},
                        Case{4, {4}, {"1", "2", "3", "4"}}}) {
    const std::string text = progressText(false, c.total, [&](Progress& progress) {
      for (size_t done : c.looks) progress.show(done, 0);
      progress.finish(c.total, 2, 0.5);
    });
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_EQ(lines.size(), c.counts.size()) << text;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(contains(lines[i], "  " + c.counts[i] + " of " + std::to_string(c.total) + " frames")) << lines[i];
    }
    // The frames that did not fail, over half a second: (50 - 2) * 2 is 96 frames/s, (4 - 2) * 2
    // is 4.
    const std::string rate = std::to_string((c.total - 2) * 2) + " frames/s";
    EXPECT_TRUE(contains(lines.back(), ", 2 failed, " + rate)) << lines.back();
  }
}

TEST(Progress, OnATerminalRedrawsABarInPlace) {
  const std::string text = progressText(true, 40, [](Progress& progress) {
    progress.show(10, 0);
    progress.show(20, 1);
    progress.finish(40, 1, 1.0);
  });
  // The bar has 30 cells and a part of a cell is not drawn: 10 of 40 frames is 7.5 cells, shown as
  // 7.
  EXPECT_TRUE(contains(text, "\r[#######-----------------------]  25%  10 of 40 frames, 0 failed")) << text;
  EXPECT_TRUE(contains(text, "\r[###############---------------]  50%  20 of 40 frames, 1 failed")) << text;
  EXPECT_TRUE(contains(text, "\r[##############################] 100%  40 of 40 frames, 1 failed")) << text;
  EXPECT_EQ(text.back(), '\n') << "the bar's line is ended";
  EXPECT_EQ(splitLines(text).size(), 1u) << "everything before the end is redrawn on one line";
}

TEST(Progress, WhileFollowingShowsTheFramesReadAndThoseWrittenAhead) {
  const std::string terminal = progressText(true, 30, [](Progress& progress) {
    progress.showFollowing(6, 15);
    progress.finish(30, 0, 1.0);
  });
  // With 30 frames a cell is one frame: 6 read as '#', the 9 more that are written as '=', and the
  // 15 still to come as '-'.
  EXPECT_TRUE(contains(terminal, "\r[######=========---------------]  20%  6 read, 15 written of 30 frames"))
      << terminal;
  const std::string plain = progressText(false, 30, [](Progress& progress) {
    progress.showFollowing(3, 30);
    progress.showFollowing(6, 30);
  });
  // The lines follow the frames read, 3 and 6 being the first two tenths of 30. The frames written
  // stand at 30 from the start and bring no lines of their own.
  EXPECT_EQ(splitLines(plain).size(), 2u) << plain;
  EXPECT_TRUE(contains(plain, "verify:  20%  6 read, 30 written of 30 frames")) << plain;
}

}  // namespace
