// Masters of the layouts NeXus writers and converters produce beside the
// detector's own, read through the entry points: the layout is taken from
// where things are (the mask of the detector's group or of the NXdetector,
// groups found by NX_class, the frames named by the NXdata's signal or at the
// NXdetector), pixel sizes arrive in metres whatever their units, the mask by
// the NXmx rules, and every frame as h5py reads it.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin/PluginCalls.h"
#include "support/fixtures.h"

namespace {

struct LayoutCase {
  const char* name;
  int frames;
};

const std::vector<LayoutCase> CASES = {
    // nimages is the total (6) with ntrigger 3: the 6 frames present, not 18.
    {"specific-meta-links", 6},
    {"specific-meta-vds", 6},
    {"renamed-groups", 4},
    {"detector-data", 3},
    // Both links name a folder that no longer exists: the files lie beside the master.
    {"moved-data-files", 4},
    // Data links numbered data_0001, ...; and from data_000002, whose frames
    // say they are the first (image_nr_low 1).
    {"links-of-4-digits", 6},
    {"links-from-2", 6},
    {"per-frame-mask", 3},
};

class Layouts : public ::testing::TestWithParam<LayoutCase> {
 protected:
  void SetUp() override { closeFile(); }
  void TearDown() override { closeFile(); }
};

TEST_P(Layouts, HeaderAndEveryFrameAsTheFilesHoldThem) {
  const LayoutCase& c = GetParam();
  const fixture::Files files = fixture::make(std::string("layout-") + c.name, {"--layout", c.name});
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  const CallResult result = getHeader(&header);
  ASSERT_EQ(result.errorFlag, 0) << ::testing::PrintToString(result.output.err);
  EXPECT_EQ(result.output.err, std::vector<std::string>{});
  EXPECT_EQ(header.numberOfFrames, c.frames);
  EXPECT_EQ(header.numberOfFrames, std::stoi(files.value("nframes")));
  EXPECT_EQ(header.width, std::stoi(files.value("width")));
  EXPECT_EQ(header.height, std::stoi(files.value("height")));
  EXPECT_EQ(header.bytesPerPixel, 2);
  EXPECT_FLOAT_EQ(header.xPixelSize, std::stof(files.value("x_pixel_size")));
  EXPECT_FLOAT_EQ(header.yPixelSize, std::stof(files.value("y_pixel_size")));

  const std::vector<char> expected = files.bytes("expected.bin");
  const size_t pixels = static_cast<size_t>(header.width * header.height);
  ASSERT_EQ(expected.size(), pixels * sizeof(int) * static_cast<size_t>(c.frames));
  for (int n = 1; n <= header.numberOfFrames; ++n) {
    std::vector<int> frame(pixels, UNTOUCHED);
    const CallResult read = getData(n, frame);
    ASSERT_EQ(read.errorFlag, 0) << "frame " << n << ::testing::PrintToString(read.output.err);
    std::vector<int> want(pixels);
    std::memcpy(want.data(), expected.data() + (n - 1) * pixels * sizeof(int), pixels * sizeof(int));
    EXPECT_EQ(frame, want) << "frame " << n;
  }
  std::vector<int> frame(pixels);
  EXPECT_EQ(getData(header.numberOfFrames + 1, frame).errorFlag, -2);
}

INSTANTIATE_TEST_SUITE_P(Masters, Layouts, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<LayoutCase>& parameter) {
                           std::string name = parameter.param.name;
                           for (char& ch : name) ch = ch == '-' ? '_' : ch;
                           return name;
                         });

TEST(LayoutPixelSizes, IntegersWithUnitsOfLengthArriveInMetres) {
  // The detector's layout with integer sizes in um (75 and 72).
  for (const char* type : {"i2", "i4"}) {
    SCOPED_TRACE(type);
    closeFile();
    const fixture::Files files = fixture::make(std::string("header-pixel_size_") + type, {"--pixel-size-type", type});
    ASSERT_EQ(files.value("x_pixel_size"), "75");
    ASSERT_EQ(openFile(files.master).errorFlag, 0);
    Header header;
    const CallResult result = getHeader(&header);
    ASSERT_EQ(result.errorFlag, 0) << ::testing::PrintToString(result.output.err);
    EXPECT_FLOAT_EQ(header.xPixelSize, 75e-6f);
    EXPECT_FLOAT_EQ(header.yPixelSize, static_cast<float>(std::stoi(files.value("y_pixel_size")) * 1e-6));
  }
  closeFile();
}

// Headers that cannot be read as the files hold them, each with its lines
// ("MASTER" stands for the master's path).
TEST(LayoutFailures, HeadersSayWhatDoesNotFit) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"integer-pixel-size-without-units", {"TARVIC ERROR: UNSUPPORTED DATATYPE"}},
      {"pixel-size-in-seconds",
       {"TARVIC ERROR: CANNOT READ /entry/instrument/detector/x_pixel_size FROM MASTER: units \"s\" are not of a "
        "length"}},
      {"links-from-0",
       {RESOLVE_LINE, RESOLVE_LINE,
        "TARVIC ERROR: CANNOT OPEN /entry/data/data_000001 FROM MASTER: the data links are numbered from 0"}},
      {"links-of-two-widths",
       {RESOLVE_LINE, RESOLVE_LINE,
        "TARVIC ERROR: CANNOT OPEN /entry/data/data_000001 FROM MASTER: the data links are numbered with digits of "
        "several widths"}},
      {"further-mask-of-another-shape",
       {"TARVIC ERROR: CANNOT READ PIXEL MASK /entry/instrument/detector/pixel_mask_2 FROM MASTER: a mask of 5 x 6 "
        "pixels, not the 10 x 12 of the first"}},
  };
  for (const auto& [name, lines] : cases) {
    SCOPED_TRACE(name);
    closeFile();
    const fixture::Files files = fixture::make("layout-" + name, {"--layout", name});
    ASSERT_EQ(openFile(files.master).errorFlag, 0);
    Header header;
    const CallResult result = getHeader(&header);
    EXPECT_EQ(result.errorFlag, -4);
    std::vector<std::string> expected = lines;
    for (std::string& line : expected) {
      const size_t at = line.find("MASTER");
      if (at != std::string::npos) line.replace(at, 6, files.master);
    }
    expectLines(result.output.err, expected);
  }
  closeFile();
}

TEST(LayoutMasks, AFrameWithoutAMaskOfItsOwnFailsAlone) {
  // Masks for frames 1 and 2 of 3.
  closeFile();
  const std::string name = "per-frame-mask-short";
  const fixture::Files files = fixture::make("layout-" + name, {"--layout", name});
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  ASSERT_EQ(getHeader(&header).errorFlag, 0);
  EXPECT_EQ(header.numberOfFrames, 3);
  const size_t pixels = static_cast<size_t>(header.width * header.height);
  const std::vector<char> expected = files.bytes("expected.bin");
  for (int n = 1; n <= 2; ++n) {
    std::vector<int> frame(pixels), want(pixels);
    ASSERT_EQ(getData(n, frame).errorFlag, 0);
    std::memcpy(want.data(), expected.data() + (n - 1) * pixels * sizeof(int), pixels * sizeof(int));
    EXPECT_EQ(frame, want) << "frame " << n;
  }
  std::vector<int> frame(pixels);
  const CallResult third = getData(3, frame);
  EXPECT_EQ(third.errorFlag, -2);
  expectLines(third.output.err, {"TARVIC ERROR: CANNOT OPEN FRAME 3: the pixel mask holds masks of 2 frames"});
  closeFile();
}

TEST(LayoutDataLinks, ThatCannotBePlacedWithoutGuessingAreRefusedNamingWhatIsMissing) {
  closeFile();
  const std::string name = "links-from-2-unnumbered";
  const fixture::Files files = fixture::make("layout-" + name, {"--layout", name});
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  const CallResult result = getHeader(&header);
  EXPECT_EQ(result.errorFlag, -4);
  expectLines(result.output.err,
              {RESOLVE_LINE, RESOLVE_LINE, "TARVIC ERROR: CANNOT OPEN /entry/data/data_000001 FROM " + files.master +
                                 ": the first data link is data_000002, whose frames do not say which frames they "
                                 "are (image_nr_low)"});
  closeFile();
}

}  // namespace
