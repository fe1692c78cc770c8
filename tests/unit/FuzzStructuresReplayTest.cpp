// The structures fuzz target's inputs replayed through the same reader: the
// seeds must reach the structures the fuzzer is meant to explore, and every
// input a fuzzer once crashed on (tests/fuzz/regressions/structures) must now
// be read to its end. The sanitizer build of the suite checks that nothing
// outside an image is touched.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/collection_driver.h"
#include "fuzz/structures_driver.h"

namespace {

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> files;
  if (!std::filesystem::is_directory(folder)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

int readImage(const std::string& path) {
  const std::vector<char> bytes = collection::readFile(path);
  return structures::read(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

TEST(FuzzStructuresSeeds, MasterFilesResolveTheirMetadataAndDataFilesTheirFrames) {
  const std::vector<std::string> seeds = filesIn(std::string(TARVIC_FUZZ_DIR) + "/corpus/structures");
  ASSERT_FALSE(seeds.empty());
  for (const std::string& seed : seeds) {
    const bool dataFile = std::filesystem::path(seed).filename().string().rfind("data-", 0) == 0;
    // A master holds the mask, nimages and usually the pixel size; a data
    // file only /entry/data/data.
    EXPECT_GE(readImage(seed), dataFile ? 1 : 2) << seed;
  }
}

TEST(FuzzStructuresRegressions, EveryFormerCrashIsReadToItsEnd) {
  for (const std::string& input : filesIn(std::string(TARVIC_FUZZ_DIR) + "/regressions/structures")) {
    SCOPED_TRACE(input);
    readImage(input);
  }
}
