// The inputs of the structures and decoders fuzz targets replayed through the
// same code: the seeds must reach the structures the fuzzer is meant to
// explore, and every input a fuzzer once crashed on or hung on
// (tests/fuzz/regressions/structures and decoders) must now be read to its
// end. The sanitizer build of the suite checks that nothing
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

std::vector<uint8_t> bytesOf(const std::string& path) {
  const std::vector<char> bytes = collection::readFile(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

int readImage(const std::string& path) {
  const std::vector<uint8_t> bytes = bytesOf(path);
  return structures::read(bytes.data(), bytes.size());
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

TEST(FuzzStructuresRegressions, EveryFormerFindingIsReadToItsEnd) {
  for (const std::string& input : filesIn(std::string(TARVIC_FUZZ_DIR) + "/regressions/structures")) {
    SCOPED_TRACE(input);
    readImage(input);
  }
  for (const std::string& input : filesIn(std::string(TARVIC_FUZZ_DIR) + "/regressions/decoders")) {
    SCOPED_TRACE(input);
    const std::vector<uint8_t> bytes = bytesOf(input);
    structures::decodeInput(bytes.data(), bytes.size());
  }
}
