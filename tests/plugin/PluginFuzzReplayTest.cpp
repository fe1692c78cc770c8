// The master-file and data-file fuzz targets' inputs replayed through the
// loaded plugin, in a copy of the same fixed collection: every seed must get
// through the header to frames 1 and 2 (else the fuzzers would explore
// little) but the few that hold frames the reader refuses or lacks on
// purpose, and every input a fuzzer once crashed on, hung on or ran out of
// memory on (tests/fuzz/regressions/master and datafile) must now give a code
// the host knows, with a "TARVIC ERROR: " line for every failure. Their
// faults showed only in the sanitizer build, which this test runs in too. A
// folder of inputs that is missing or empty fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/collection_driver.h"
#include "plugin/PluginCalls.h"
#include "support/fixtures.h"
#include "support/fuzz_inputs.h"

namespace {

namespace fs = std::filesystem;

const std::string FUZZ_DIR = TARVIC_FUZZ_DIR;
std::vector<std::string> lastErrors;

// The fuzz targets' fixed collection with `file` replaced by `input`, read as
// the target reads it. Returns the error flags; checks the lines.
std::vector<int> replay(const std::string& file, const std::string& input) {
  const std::string dir = fixture::scratchDir("fuzz-replay");
  fs::copy(FUZZ_DIR + "/collection", dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::copy_file(input, dir + "/" + file, fs::copy_options::overwrite_existing);
  const collection::EntryPoints entries{plugin().open, plugin().getHeader, plugin().getData, plugin().close};
  std::vector<int> flags;
  const Output output = captureOutput([&] { flags = collection::drive(entries, dir + "/master.h5"); });
  const auto failures = std::count_if(flags.begin(), flags.end(), [](int flag) { return flag != 0; });
  const auto explained = std::count_if(output.err.begin(), output.err.end(), [](const std::string& line) {
    return line.rfind("TARVIC ERROR: ", 0) == 0;
  });
  for (int flag : flags) EXPECT_TRUE(collection::validFlag(flag)) << "error flag " << flag;
  EXPECT_GE(explained, failures) << ::testing::PrintToString(output.err);
  lastErrors = output.err;
  return flags;
}

class FuzzReplay : public ::testing::Test {
 protected:
  void SetUp() override { closeFile(); }
  void TearDown() override { closeFile(); }
};

TEST_F(FuzzReplay, TheFixedCollectionReadsWhole) {
  // Open, header, frames 0, 1 and 2 of 2, and frame 3: the first and the
  // last two fail.
  const std::vector<int> flags = replay("master.h5", FUZZ_DIR + "/collection/master.h5");
  EXPECT_EQ(flags, (std::vector<int>{0, 0, -2, 0, 0, -2})) << ::testing::PrintToString(lastErrors);
}

// Seeds that differ from the fixed collection on purpose, and the flags they
// give: open, header, frames 0, 1, 2 and 3 of 2.
struct ShortOfTheFrames {
  std::string seed;  // as in tests/fuzz/corpus
  std::vector<int> flags;
};

const ShortOfTheFrames SHORT_OF_THE_FRAMES[] = {
    // Frames in external raw data files, which lie nowhere the replay looks:
    // each frame fails, naming its raw file.
    {"datafile/external-raw.h5", {0, 0, -2, -2, -2, -2}},
    // A data file of one frame (a single-chunk index) where the master
    // expects two, and one whose second frame was never written.
    {"datafile/data-single-none.h5", {0, 0, -2, 0, -2, -2}},
    {"datafile/data-unwritten-frame.h5", {0, 0, -2, 0, -2, -2}},
};

TEST_F(FuzzReplay, SeedsReachTheFrames) {
  std::vector<std::string> met;
  for (const auto& [file, target] : {std::pair{"master.h5", "master"}, std::pair{"data_000001.h5", "datafile"}}) {
    for (const std::string& seed : fuzz_inputs::filesIn(std::string("corpus/") + target)) {
      SCOPED_TRACE(seed);
      const std::vector<int> flags = replay(file, seed);
      const std::string name = std::string(target) + "/" + fs::path(seed).filename().string();
      const auto shortOf = std::find_if(std::begin(SHORT_OF_THE_FRAMES), std::end(SHORT_OF_THE_FRAMES),
                                        [&name](const ShortOfTheFrames& s) { return s.seed == name; });
      if (shortOf != std::end(SHORT_OF_THE_FRAMES)) {
        EXPECT_EQ(flags, shortOf->flags) << ::testing::PrintToString(lastErrors);
        met.push_back(name);
        continue;
      }
      ASSERT_GE(flags.size(), 5u) << ::testing::PrintToString(lastErrors);
      EXPECT_EQ(std::vector<int>(flags.begin(), flags.begin() + 5), (std::vector<int>{0, 0, -2, 0, 0}))
          << ::testing::PrintToString(lastErrors);
    }
  }
  EXPECT_EQ(met.size(), std::size(SHORT_OF_THE_FRAMES)) << ::testing::PrintToString(met);
}

TEST_F(FuzzReplay, EveryFormerFindingGivesACodeAndAReason) {
  for (const auto& [file, target] : {std::pair{"master.h5", "master"}, std::pair{"data_000001.h5", "datafile"}}) {
    for (const std::string& input : fuzz_inputs::filesIn(std::string("regressions/") + target)) {
      SCOPED_TRACE(input);
      replay(file, input);
    }
  }
}

}  // namespace
