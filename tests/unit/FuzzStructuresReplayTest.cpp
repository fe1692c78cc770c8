// The inputs of the structures and decoders fuzz targets replayed through the
// same code: the seeds must reach the structures the fuzzer is meant to
// explore (and the decoders' seeds decode whole), and every input a fuzzer
// once crashed on or hung on (tests/fuzz/regressions/structures and
// decoders) must now be read to its end. The sanitizer build of the suite
// checks that nothing outside an image is touched. A folder of inputs that
// is missing or empty fails.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/collection_driver.h"
#include "fuzz/structures_driver.h"
#include "support/fuzz_inputs.h"

namespace {

std::vector<uint8_t> bytesOf(const std::string& path) {
  const std::vector<char> bytes = collection::readFile(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

int readImage(const std::string& path, int* walked = nullptr) {
  const std::vector<uint8_t> bytes = bytesOf(path);
  return structures::read(bytes.data(), bytes.size(), walked);
}

}  // namespace

TEST(FuzzStructuresSeeds, MasterFilesResolveTheirMetadataAndDataFilesTheirFrames) {
  for (const std::string& seed : fuzz_inputs::filesIn("corpus/structures")) {
    const std::string name = std::filesystem::path(seed).filename().string();
    const bool dataFile = name.rfind("data-", 0) == 0;
    int walked = 0;
    const int resolved = readImage(seed, &walked);
    if (name == "dense-attributes-nx-classes.h5") {
      // Its groups are not at the usual names: the walk finds the entry, the
      // instrument, the detector, its pixel sizes and mask, the NXdata and its frames.
      EXPECT_GE(walked, 8) << seed;
      continue;
    }
    // A master holds the mask, nimages and usually the pixel size; a data
    // file only /entry/data/data.
    EXPECT_GE(resolved, dataFile ? 1 : 2) << seed;
  }
}

// Each seed is a chunk the library wrote: it decodes whole, as elements and
// into host pixels.
TEST(FuzzDecoderSeeds, EveryStoredChunkDecodesWhole) {
  for (const std::string& seed : fuzz_inputs::filesIn("corpus/decoders")) {
    const std::vector<uint8_t> bytes = bytesOf(seed);
    const std::optional<structures::DecoderInput> input = structures::decoderInput(bytes.data(), bytes.size());
    ASSERT_TRUE(input) << seed;
    const FilterPipeline pipeline(input->filters, input->elementSize);
    const std::vector<char>& chunk = input->chunk;
    EXPECT_GT(pipeline.decodedSize(chunk.data(), chunk.size(), 0, input->expected), 0u) << seed;
    EXPECT_NO_THROW(structures::decode(pipeline, chunk.data(), chunk.size(), input->elementSize, input->expected))
        << seed;
  }
}

TEST(FuzzStructuresRegressions, EveryFormerFindingIsReadToItsEnd) {
  for (const std::string& input : fuzz_inputs::filesIn("regressions/structures")) {
    SCOPED_TRACE(input);
    readImage(input);
  }
  for (const std::string& input : fuzz_inputs::filesIn("regressions/decoders")) {
    SCOPED_TRACE(input);
    const std::vector<uint8_t> bytes = bytesOf(input);
    structures::decodeInput(bytes.data(), bytes.size());
  }
}
