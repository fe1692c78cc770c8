// Frames behind a virtual dataset (/entry/data/data of layout class 3), read
// through the entry points: every pixel of every frame as h5py reads it
// through the virtual dataset (fill value where no mapping reaches), then
// converted with the mask rules; a frame whose source cannot be read fails
// alone, and never delivers part of a frame as a success.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin/PluginCalls.h"
#include "support/expected_frames.h"
#include "support/fixtures.h"

namespace {

struct VirtualCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const VirtualCase& c, std::ostream* out) { *out << c.name; }

const std::vector<VirtualCase> CASES = {
    // The usual NXmx form: one source per data file, bitshuffle-LZ4 frames.
    {"data-files-bitshuffle",
     {"--nxmx", "--vds", "data-files", "--filter", "bitshuffle", "--frames", "7", "--frames-per-file", "3"}},
    {"data-files-lz4-u32", {"--nxmx", "--vds", "data-files", "--filter", "lz4", "--pixel", "u32", "--frames", "4"}},
    {"same-file", {"--nxmx", "--vds", "same-file", "--frames", "5", "--frames-per-file", "2", "--pixel", "u8"}},
    // Strided and partial selections of two sources, pixels neither maps.
    {"strided", {"--nxmx", "--vds", "strided", "--frames", "4", "--width", "10", "--height", "6"}},
    // Four modules with gaps between them: the gaps hold the fill value,
    // the mask marks pixels in modules and gaps alike.
    {"modules-mask", {"--nxmx", "--vds", "modules", "--frames", "3", "--width", "13", "--height", "11",
                      "--filter", "bitshuffle"}},
    {"modules-no-mask", {"--nxmx", "--vds", "modules", "--no-mask", "--frames", "2", "--vds-fill", "3"}},
    // A fill value with all bits set is a pixel without a valid count.
    {"modules-fill-all-ones", {"--nxmx", "--vds", "modules", "--no-mask", "--frames", "2", "--vds-fill", "65535"}},
    // Blocks 0 and 2 written, block 1 missing: the frames of block 0.
    {"unlimited-missing-block",
     {"--nxmx", "--vds", "unlimited", "--frames", "9", "--frames-per-file", "3", "--missing-data-file", "2"}},
    {"unlimited", {"--nxmx", "--vds", "unlimited", "--frames", "6", "--frames-per-file", "2", "--filter", "lz4"}},
    {"images", {"--nxmx", "--vds", "images", "--frames", "3"}},
    {"growing", {"--nxmx", "--vds", "growing", "--frames", "4"}},
    // The whole of a virtual dataset in another file, itself over data files.
    {"nested", {"--nxmx", "--vds", "nested", "--frames", "5", "--filter", "bitshuffle"}},
    // Every pixel a mapping of its own, all from one source frame.
    {"pixels", {"--nxmx", "--vds", "pixels", "--frames", "3", "--width", "9", "--height", "6", "--filter", "bitshuffle"}},
    // Big-endian, signed and floating-point elements, the fill value among them.
    {"modules-big-endian-i16", {"--nxmx", "--vds", "modules", "--no-mask", "--frames", "2", "--pixel", "i16",
                                "--byte-order", "big", "--vds-fill=-5"}},
    {"strided-big-endian-f32", {"--nxmx", "--vds", "strided", "--frames", "4", "--width", "10", "--height", "6",
                                "--pixel", "f32", "--byte-order", "big"}},
    {"nested-big-endian-u32", {"--nxmx", "--vds", "nested", "--frames", "5", "--pixel", "u32", "--byte-order", "big",
                               "--filter", "bitshuffle"}},
    // Declared of another type than its sources: their values as the library
    // converts them (kept, clipped to the declared range, truncated toward 0),
    // the mask rules then those of the declared type.
    {"declared-i32-over-u16", {"--nxmx", "--vds", "data-files", "--frames", "5", "--vds-type", "i32"}},
    {"declared-u16-over-i32", {"--nxmx", "--vds", "data-files", "--frames", "5", "--pixel", "i32", "--vds-type", "u16"}},
    {"declared-i16-over-u32-big-endian", {"--nxmx", "--vds", "strided", "--frames", "4", "--width", "10", "--height", "6",
                                          "--pixel", "u32", "--byte-order", "big", "--vds-type", "i16"}},
    {"declared-f32-over-i64", {"--nxmx", "--vds", "modules", "--frames", "3", "--pixel", "i64", "--vds-type", "f32"}},
    {"declared-i32-over-f32-big-endian", {"--nxmx", "--vds", "data-files", "--frames", "4", "--pixel", "f32",
                                          "--byte-order", "big", "--vds-type", "i32"}},
    {"declared-u8-over-f64", {"--nxmx", "--vds", "same-file", "--frames", "4", "--pixel", "f64", "--vds-type", "u8"}},
    {"nested-declared-f64-over-u32", {"--nxmx", "--vds", "nested", "--frames", "5", "--pixel", "u32", "--vds-type", "f64",
                                      "--filter", "bitshuffle"}},
    // A virtual dataset in a master with the detector's own group.
    {"with-detector-specific",
     {"--vds", "data-files", "--frames", "6", "--frames-per-file", "2", "--nimages", "3", "--ntrigger", "2"}},
};

class VirtualFrames : public ::testing::TestWithParam<VirtualCase> {
 protected:
  void SetUp() override { closeFile(); }
  void TearDown() override { closeFile(); }
};

std::vector<int> hostMask(const fixture::Files& files, const Header& header) {
  if (!files.values("mask_type").empty()) return expected::hostMask(files);
  return std::vector<int>(static_cast<size_t>(header.width) * static_cast<size_t>(header.height), 0);
}

TEST_P(VirtualFrames, EveryFrameIsWhatTheHdf5LibraryReadsThroughTheMappings) {
  const fixture::Files files = fixture::make(std::string("virtual-") + GetParam().name, GetParam().args);
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  ASSERT_EQ(getHeader(&header).errorFlag, 0);
  const int frames = std::stoi(files.value("nframes"));
  ASSERT_EQ(header.numberOfFrames, frames);
  const std::vector<int> mask = hostMask(files, header);
  const std::vector<char> stored = files.bytes("frames.bin");
  for (int n = 1; n <= frames; ++n) {
    std::vector<int> frame(mask.size() + 1, UNTOUCHED);
    const CallResult result = getData(n, frame);
    ASSERT_EQ(result.errorFlag, 0) << "frame " << n << ": " << ::testing::PrintToString(result.output.err);
    EXPECT_EQ(result.output.err, std::vector<std::string>{});
    EXPECT_EQ(frame.back(), UNTOUCHED) << "frame " << n << " ran past the host's array";
    frame.pop_back();
    EXPECT_EQ(frame, expected::hostFrame(files, stored, mask, n)) << "frame " << n;
  }
  std::vector<int> frame(mask.size(), UNTOUCHED);
  EXPECT_EQ(getData(frames + 1, frame).errorFlag, -2);
}

INSTANTIATE_TEST_SUITE_P(Kinds, VirtualFrames, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<VirtualCase>& parameter) {
                           std::string name = parameter.param.name;
                           for (char& ch : name) ch = ch == '-' ? '_' : ch;
                           return name;
                         });

// A virtual dataset over three data files of two frames each, copied, with
// its second data file replaced by `replacement` (none: removed).
struct SourceFailure {
  const char* name;
  std::vector<std::string> replacementArgs;  // a collection whose data_000001.h5 takes its place
  std::vector<std::string> err;              // "SOURCE" stands for the replaced file's path
};

TEST(VirtualSourceFailures, AFrameWhoseSourceCannotBeReadFailsAlone) {
  const std::vector<std::string> base = {"--nxmx", "--vds", "data-files", "--frames", "6", "--frames-per-file", "2"};
  const std::string cannotOpen = "TARVIC ERROR: CANNOT OPEN FRAME ";
  const std::vector<SourceFailure> cases = {
      {"missing", {}, {NO_SUCH_FILE_LINE, "TARVIC ERROR: CANNOT OPEN FRAME N"}},
      {"wider", {"--nxmx", "--frames", "2", "--width", "13"},
       {cannotOpen + "N: SOURCE /entry/data/data has frames of 10 x 13 pixels, not the 10 x 12 its mapping selects whole"}},
      {"narrower", {"--nxmx", "--frames", "2", "--width", "11"},
       {cannotOpen + "N: SOURCE /entry/data/data has frames of 10 x 11 pixels, not the 10 x 12 its mapping selects whole"}},
      // Frame 4 lies beyond the frames it holds: not there yet, as in a
      // data file still being written (the HDF5 library would read fill).
      {"one-frame", {"--nxmx", "--frames", "1"}, {}},
  };
  for (const SourceFailure& c : cases) {
    fixture::Files replacement;
    SCOPED_TRACE(c.name);
    closeFile();
    const fixture::Files original = fixture::make("virtual-source-failure", base);
    const std::string dir = fixture::scratchDir(std::string("virtual-source-") + c.name);
    std::filesystem::copy(original.dir, dir, std::filesystem::copy_options::recursive);
    const std::string source = dir + "/data_000002.h5";
    std::filesystem::remove(source);
    if (!c.replacementArgs.empty()) {
      replacement = fixture::make(std::string("virtual-replacement-") + c.name, c.replacementArgs);
      std::filesystem::copy_file(replacement.dir + "/data_000001.h5", source);
    }
    const std::string master = dir + original.master.substr(original.dir.size());
    ASSERT_EQ(openFile(master).errorFlag, 0);
    Header header;
    ASSERT_EQ(getHeader(&header).errorFlag, 0);
    ASSERT_EQ(header.numberOfFrames, 6);
    const std::vector<int> mask = expected::hostMask(original);
    const std::vector<char> stored = original.bytes("frames.bin");
    for (int n = 1; n <= 6; ++n) {
      std::vector<int> frame(mask.size(), UNTOUCHED);
      const CallResult result = getData(n, frame);
      const bool failing = c.err.empty() ? n == 4 : (n == 3 || n == 4);
      if (!failing) {
        EXPECT_EQ(result.errorFlag, 0) << "frame " << n;
        const std::vector<int> wanted = n == 3 ? expected::hostFrame(replacement, replacement.bytes("frames.bin"), mask, 1)
                                               : expected::hostFrame(original, stored, mask, n);
        EXPECT_EQ(frame, wanted) << "frame " << n;
        continue;
      }
      EXPECT_EQ(result.errorFlag, -2) << "frame " << n;
      // The frame's sources are checked before any pixel is written.
      EXPECT_EQ(frame, std::vector<int>(mask.size(), UNTOUCHED)) << "frame " << n;
      std::vector<std::string> err = c.err.empty() ? std::vector<std::string>{cannotOpen + "N"} : c.err;
      for (std::string& line : err) {
        const size_t at = line.find("SOURCE");
        if (at != std::string::npos) line.replace(at, 6, source);
        const size_t number = line.find("FRAME N");
        if (number != std::string::npos) line.replace(number + 6, 1, std::to_string(n));
      }
      expectLines(result.output.err, err);
    }
  }
  closeFile();
}

TEST(VirtualSourceFailures, FramesThatCannotBeTakenPlaneByPlaneFailAlone) {
  // Frames 1 and 2 are the two halves of one source frame; the rest one
  // source frame each.
  closeFile();
  const fixture::Files files = fixture::make("virtual-reshaped", {"--nxmx", "--vds", "reshaped", "--frames", "4", "--height", "8"});
  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  ASSERT_EQ(getHeader(&header).errorFlag, 0);
  ASSERT_EQ(header.numberOfFrames, 4);
  const std::vector<int> mask = expected::hostMask(files);
  const std::vector<char> stored = files.bytes("frames.bin");
  for (int n = 1; n <= 4; ++n) {
    std::vector<int> frame(mask.size(), UNTOUCHED);
    const CallResult result = getData(n, frame);
    if (n <= 2) {
      EXPECT_EQ(result.errorFlag, -2);
      expectLines(result.output.err, {"TARVIC ERROR: CANNOT OPEN FRAME " + std::to_string(n) + ": mapping 0 (" +
                                      files.dir + "/reshaped.h5 /entry/data/data) maps a source selection of 1 x 8 x "
                                      "12 elements onto a virtual one of 2 x 4 x 12, not plane by plane"});
    } else {
      EXPECT_EQ(result.errorFlag, 0);
      EXPECT_EQ(frame, expected::hostFrame(files, stored, mask, n)) << "frame " << n;
    }
  }
  closeFile();
}

TEST(VirtualSourceFailures, ASourceThatLeadsBackToItselfIsRefused) {
  // inner.h5 replaced by a copy of the master: its virtual dataset maps
  // inner.h5's own /entry/data/data.
  closeFile();
  const fixture::Files files = fixture::make("virtual-nested", {"--nxmx", "--vds", "nested", "--frames", "5", "--filter", "bitshuffle"});
  const std::string dir = fixture::scratchDir("virtual-cycle");
  std::filesystem::copy(files.dir, dir, std::filesystem::copy_options::recursive);
  std::filesystem::copy_file(dir + "/master.h5", dir + "/inner.h5", std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(openFile(dir + "/master.h5").errorFlag, 0);
  Header header;
  ASSERT_EQ(getHeader(&header).errorFlag, 0);
  std::vector<int> frame(static_cast<size_t>(header.width) * static_cast<size_t>(header.height), UNTOUCHED);
  const CallResult result = getData(2, frame);
  EXPECT_EQ(result.errorFlag, -2);
  expectLines(result.output.err, {"TARVIC ERROR: CANNOT OPEN FRAME 2: " + dir +
                                  "/inner.h5 /entry/data/data leads back to a virtual dataset it is read for"});
  closeFile();
}

// An unlimited mapping planned at the header over the blocks present (block
// 1 of three frames missing), then its master replaced, through a new file,
// by one whose virtual dataset has 2-byte elements over the same 4-byte
// sources, and block 1 written: a frame past the first plan makes it again
// from the new master, which is refused for its type, so that its fill
// value is never taken for 4-byte pixels.
TEST(VirtualSourceFailures, AVirtualDatasetPlannedAgainKeepsItsElementType) {
  closeFile();
  const std::vector<std::string> args{"--nxmx", "--vds", "unlimited", "--frames", "9", "--frames-per-file", "3"};
  std::vector<std::string> u32 = args, u16 = args;
  u32.insert(u32.end(), {"--pixel", "u32"});
  const fixture::Files files = fixture::make("virtual-replanned-u32", u32);
  const fixture::Files other = fixture::make("virtual-replanned-u16", u16);
  const std::string dir = fixture::scratchDir("virtual-replanned");
  std::filesystem::copy(files.dir, dir, std::filesystem::copy_options::recursive);
  std::filesystem::remove(dir + "/frames_1.h5");
  ASSERT_EQ(openFile(dir + "/master.h5").errorFlag, 0);
  Header header;
  ASSERT_EQ(getHeader(&header).errorFlag, 0);
  ASSERT_EQ(header.numberOfFrames, 3);
  std::filesystem::copy_file(other.master, dir + "/replaced.h5");
  std::filesystem::rename(dir + "/replaced.h5", dir + "/master.h5");
  std::filesystem::copy_file(files.dir + "/frames_1.h5", dir + "/frames_1.h5");

  const std::vector<int> mask = expected::hostMask(files);
  std::vector<int> frame(mask.size(), UNTOUCHED);
  const CallResult result = getData(4, frame);
  EXPECT_EQ(result.errorFlag, -2);
  expectLines(result.output.err, {"TARVIC ERROR: CANNOT OPEN FRAME 4: /entry/data/data has elements of 2-byte "
                                  "unsigned integers, not the frames' 4-byte unsigned integers"});
  EXPECT_EQ(frame, std::vector<int>(mask.size(), UNTOUCHED));
  ASSERT_EQ(getData(1, frame).errorFlag, 0) << "a frame of the first plan";
  EXPECT_EQ(frame, expected::hostFrame(files, files.bytes("frames.bin"), mask, 1));
  closeFile();
}

}  // namespace
