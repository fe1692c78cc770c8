// The master-file and data-file fuzz targets' inputs replayed through the
// loaded plugin, in a copy of the same fixed collection: the seeds must get
// through the header to the frames (else the fuzzers would explore little),
// and every input a fuzzer once crashed on, hung on or ran out of memory on
// (tests/fuzz/regressions/master and datafile) must now give a code the host
// knows, with a "TARVIC ERROR: " line for every failure. Their faults showed
// only in the sanitizer build, which this test runs in too.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/collection_driver.h"
#include "plugin/PluginCalls.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> files;
  if (!fs::is_directory(folder)) return files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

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

TEST_F(FuzzReplay, SeedsReachTheFrames) {
  for (const auto& [file, target] : {std::pair{"master.h5", "master"}, std::pair{"data_000001.h5", "datafile"}}) {
    const std::vector<std::string> seeds = filesIn(FUZZ_DIR + "/corpus/" + target);
    ASSERT_FALSE(seeds.empty()) << target;
    int framesRead = 0;
    int virtualSeeds = 0;
    for (const std::string& seed : seeds) {
      SCOPED_TRACE(seed);
      const std::vector<int> flags = replay(file, seed);
      if (flags.size() > 3 && flags[3] == 0) ++framesRead;
      // Masters whose frames are a virtual dataset: the plugin does not read
      // frames through one yet.
      if (seed.find("vds-") != std::string::npos) ++virtualSeeds;
    }
    // A few seeds differ from the fixed collection on purpose (a data file
    // in a subfolder, a frame never written, one frame per data file).
    EXPECT_GE(framesRead, static_cast<int>(seeds.size()) - virtualSeeds - 3) << target;
  }
}

TEST_F(FuzzReplay, EveryFormerFindingGivesACodeAndAReason) {
  for (const auto& [file, target] : {std::pair{"master.h5", "master"}, std::pair{"data_000001.h5", "datafile"}}) {
    for (const std::string& input : filesIn(FUZZ_DIR + "/regressions/" + target)) {
      SCOPED_TRACE(input);
      replay(file, input);
    }
  }
}

}  // namespace
