// The header of NeXus NXmx masters (no detectorSpecific group) and of masters
// whose frames are a virtual dataset, read through the entry points: the
// frame count comes from the frames, the mask from the NXmx path or, without
// one, every pixel is delivered as measured; every frame, virtual ones too,
// arrives as h5py reads it.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "plugin/PluginCalls.h"
#include "support/expected_frames.h"
#include "support/fixtures.h"

namespace {

using Lines = std::vector<std::string>;

struct HeaderCase {
  const char* name;
  std::vector<std::string> args;
  int frames;
  Lines err;            // "MASTER" stands for the master file's path
};

const std::string NXMX_MASK = "/entry/instrument/detector/pixel_mask";

const std::vector<HeaderCase> CASES = {
    {"nxmx-data-files", {"--nxmx", "--frames", "5", "--frames-per-file", "2"}, 5, {}},
    {"nxmx-no-mask",
     {"--nxmx", "--no-mask", "--frames", "3", "--width", "9", "--height", "7", "--pixel", "u32"},
     3,
     {"TARVIC WARNING: " + NXMX_MASK + " not found, every pixel delivered as measured"}},
    {"nxmx-in-master", {"--nxmx", "--in-master", "--frames", "4", "--superblock", "0"}, 4, {}},
    // The end-of-file address counts the user block: the master is whole.
    {"nxmx-user-block", {"--nxmx", "--user-block", "512", "--frames", "5", "--frames-per-file", "2"}, 5, {}},
    // A missing data file ends the frames the count reaches.
    {"nxmx-missing-file",
     {"--nxmx", "--frames", "6", "--frames-per-file", "2", "--missing-data-file", "2"},
     2,
     {NO_SUCH_FILE_LINE, RESOLVE_LINE}},
    {"nxmx-vds-data-files",
     {"--nxmx", "--vds", "data-files", "--filter", "bitshuffle", "--frames", "7", "--frames-per-file", "3"},
     7,
     {}},
    // Blocks 0 and 2 written, block 1 missing: the library opens 3 frames.
    {"nxmx-vds-unlimited",
     {"--nxmx", "--vds", "unlimited", "--frames", "9", "--frames-per-file", "3", "--missing-data-file", "2"},
     3,
     {}},
    {"nxmx-vds-modules-no-mask",
     {"--nxmx", "--vds", "modules", "--no-mask", "--frames", "2", "--width", "13", "--height", "11"},
     2,
     {"TARVIC WARNING: " + NXMX_MASK + " not found, every pixel delivered as measured"}},
    // With detectorSpecific, the count is nimages x ntrigger as ever.
    {"vds-with-detector-specific",
     {"--vds", "data-files", "--frames", "6", "--frames-per-file", "2", "--nimages", "3", "--ntrigger", "2"},
     6,
     {}},
};

class NxmxHeader : public ::testing::TestWithParam<HeaderCase> {
 protected:
  void SetUp() override { closeFile(); }
  void TearDown() override { closeFile(); }
};

Lines withMaster(const Lines& lines, const std::string& master) {
  Lines result;
  for (std::string line : lines) {
    const size_t at = line.find("MASTER");
    if (at != std::string::npos) line.replace(at, 6, master);
    result.push_back(line);
  }
  return result;
}

TEST_P(NxmxHeader, FrameCountSizeAndMaskComeFromTheFrames) {
  const HeaderCase& c = GetParam();
  const fixture::Files files = fixture::make(std::string("plugin-") + c.name, c.args);
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  const CallResult result = getHeader(&header);
  ASSERT_EQ(result.errorFlag, 0) << ::testing::PrintToString(result.output.err);
  expectLines(result.output.err, withMaster(c.err, files.master));
  EXPECT_EQ(header.numberOfFrames, c.frames);
  EXPECT_EQ(header.width, std::stoi(files.value("width")));
  EXPECT_EQ(header.height, std::stoi(files.value("height")));
  EXPECT_EQ(header.bytesPerPixel, std::stoi(files.value("bytes_per_pixel")));
  EXPECT_EQ(header.xPixelSize, static_cast<float>(std::stod(files.value("x_pixel_size"))));

  const bool masked = !files.values("mask_type").empty();
  const std::vector<int> mask =
      masked ? expected::hostMask(files) : std::vector<int>(static_cast<size_t>(header.width * header.height), 0);
  const std::vector<char> stored = files.bytes("frames.bin");
  for (int n = 1; n <= c.frames; ++n) {
    std::vector<int> frame(mask.size(), UNTOUCHED);
    const CallResult read = getData(n, frame);
    ASSERT_EQ(read.errorFlag, 0) << "frame " << n << ::testing::PrintToString(read.output.err);
    EXPECT_EQ(frame, expected::hostFrame(files, stored, mask, n)) << "frame " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Masters, NxmxHeader, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<HeaderCase>& parameter) {
                           std::string name = parameter.param.name;
                           for (char& ch : name) ch = ch == '-' ? '_' : ch;
                           return name;
                         });

TEST(NxmxHealthy, WritesNothingToStandardErrorFromOpeningToTheLastFrame) {
  // A master whose frames are a virtual dataset over data files, and one that
  // holds its frames: neither lacks anything the plugin looks for.
  const std::vector<std::pair<std::string, std::vector<std::string>>> collections = {
      {"plugin-nxmx-healthy-vds", {"--nxmx", "--vds", "data-files", "--filter", "bitshuffle", "--frames", "5"}},
      {"plugin-nxmx-healthy-in-master", {"--nxmx", "--in-master", "--frames", "3"}},
  };
  for (const auto& [name, args] : collections) {
    closeFile();
    const fixture::Files files = fixture::make(name, args);
    std::vector<CallResult> calls{openFile(files.master)};
    Header header;
    calls.push_back(getHeader(&header));
    std::vector<int> frame(static_cast<size_t>(header.width * header.height));
    for (int n = 1; n <= header.numberOfFrames; ++n) calls.push_back(getData(n, frame));
    EXPECT_EQ(calls.size(), 2u + static_cast<size_t>(std::stoi(files.value("nframes")))) << name;
    for (const CallResult& call : calls) {
      EXPECT_EQ(call.errorFlag, 0) << name;
      EXPECT_EQ(call.output.err, std::vector<std::string>{}) << name;
    }
  }
  closeFile();
}

struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  Lines err;
};

TEST(NxmxHeaderFailures, ErrorsNameTheNxmxPath) {
  const std::vector<FailureCase> cases = {
      {"nxmx-no-data", {"--nxmx", "--no-data"},
       {RESOLVE_LINE, RESOLVE_LINE, "TARVIC ERROR: CANNOT OPEN /entry/data/data FROM MASTER"}},
      {"nxmx-negative-mask", {"--nxmx", "--mask", "i8", "--mask-values=0,-1"},
       {"TARVIC ERROR: CANNOT READ PIXEL MASK " + NXMX_MASK + " FROM MASTER"}},
      {"nxmx-mask-3-bytes", {"--nxmx", "--mask", "u24"}, {"TARVIC ERROR: UNSUPPORTED DATASIZE FOR PIXEL MASK"}},
  };
  for (const FailureCase& c : cases) {
    closeFile();
    const fixture::Files files = fixture::make(std::string("plugin-") + c.name, c.args);
    ASSERT_EQ(openFile(files.master).errorFlag, 0);
    Header header;
    const CallResult result = getHeader(&header);
    EXPECT_EQ(result.errorFlag, -4) << c.name;
    expectLines(result.output.err, withMaster(c.err, files.master));
  }
  closeFile();
}

TEST(NxmxHeaderFailures, ACutMasterIsNotTakenForOneWithoutDetectorSpecific) {
  // Its last bytes missing, a master's groups can lack names they hold:
  // it is read by the detector's rules, whose mask it lacks, never as an
  // NXmx master without a mask.
  closeFile();
  const fixture::Files files = fixture::make("plugin-nxmx-no-mask-cut", {"--nxmx", "--no-mask", "--in-master"});
  const std::string cut = fixture::scratchDir("nxmx-cut") + "/master.h5";
  std::vector<char> bytes = files.bytes("master.h5");
  std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() - 1));
  ASSERT_EQ(openFile(cut).errorFlag, 0);
  Header header;
  const CallResult result = getHeader(&header);
  EXPECT_EQ(result.errorFlag, -4);
  expectLines(result.output.err, {RESOLVE_LINE, "TARVIC ERROR: CANNOT READ PIXEL MASK FROM " + cut});
  closeFile();
}

}  // namespace
