// Broken copies of whole collections through the entry points: a master or a
// data file cut short at offsets spread over the file, or with bytes
// overwritten at seeded places. Whatever the plugin makes of a copy, every
// call returns 0 or a negative code and every failure says why on a
// "TARVIC ERROR: " line. A file cut short holds nothing new, so what a
// truncated collection still delivers is exactly what the whole one delivers.
// The sanitizer build of this test shows that no read leaves a mapping.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fuzz/collection_driver.h"
#include "plugin/PluginCalls.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

// What one reading of a collection delivered: every call's result, the
// header's values and the frames read.
struct Reading {
  std::vector<CallResult> calls;
  Header header;
  std::vector<std::vector<int>> frames;  // frames 1, 2, ...; empty where the call failed
};

constexpr int MAX_FRAMES_READ = 6;

// Open, header, frames 1 to the header's count and the one after it (at most
// MAX_FRAMES_READ), close.
Reading readCollection(const std::string& master) {
  Reading reading;
  reading.calls.push_back(openFile(master));
  if (reading.calls.back().errorFlag == 0) {
    reading.calls.push_back(getHeader(&reading.header));
    const int64_t pixels = int64_t{reading.header.width} * reading.header.height;
    if (reading.calls.back().errorFlag == 0 && pixels > 0 && pixels <= collection::MAX_FRAME_PIXELS) {
      const int last = std::min(reading.header.numberOfFrames + 1, MAX_FRAMES_READ);
      for (int n = 1; n <= last; ++n) {
        std::vector<int> frame(static_cast<size_t>(pixels) + 1, UNTOUCHED);
        reading.calls.push_back(getData(n, frame));
        EXPECT_EQ(frame.back(), UNTOUCHED) << "frame " << n << " ran past the host's array";
        frame.pop_back();
        if (reading.calls.back().errorFlag != 0) frame.clear();
        reading.frames.push_back(frame);
      }
    }
  }
  closeFile();
  return reading;
}

void expectEveryFailureExplained(const Reading& reading, const std::string& variant) {
  for (const CallResult& call : reading.calls) {
    EXPECT_TRUE(collection::validFlag(call.errorFlag)) << variant << ": error flag " << call.errorFlag;
    if (call.errorFlag == 0) continue;
    const bool explained = std::any_of(call.output.err.begin(), call.output.err.end(), [](const std::string& line) {
      return line.rfind("TARVIC ERROR: ", 0) == 0;
    });
    EXPECT_TRUE(explained) << variant << ": error flag " << call.errorFlag << " with the lines "
                           << ::testing::PrintToString(call.output.err);
  }
}

// What a truncated copy delivers is a part of what the whole one delivers. A
// pixel size may be 0: a pixel size dataset that cannot be resolved counts as
// absent, and an absent one as 0, also when the file ends before it.
void expectPartOf(const Reading& part, const Reading& whole, const std::string& variant) {
  if (part.calls.size() < 2 || part.calls[1].errorFlag != 0) return;
  EXPECT_EQ(part.header.width, whole.header.width) << variant;
  EXPECT_EQ(part.header.height, whole.header.height) << variant;
  EXPECT_EQ(part.header.bytesPerPixel, whole.header.bytesPerPixel) << variant;
  EXPECT_EQ(part.header.numberOfFrames, whole.header.numberOfFrames) << variant;
  for (const auto& [partSize, wholeSize] : {std::pair{part.header.xPixelSize, whole.header.xPixelSize},
                                             std::pair{part.header.yPixelSize, whole.header.yPixelSize}}) {
    EXPECT_TRUE(partSize == wholeSize || partSize == 0) << variant << ": pixel size " << partSize;
  }
  for (size_t i = 0; i < part.frames.size() && i < whole.frames.size(); ++i) {
    if (!part.frames[i].empty()) {
      EXPECT_EQ(part.frames[i], whole.frames[i]) << variant << ": frame " << i + 1;
    }
  }
}

struct Kind {
  const char* name;
  std::vector<std::string> args;
  // False where a checksummed structure that every frame needs ends the file
  // (a dense group's last heap block, a frame dataset's header): every cut
  // breaks its checksum, so no cut delivers a frame.
  bool cutsLeaveFrames = true;
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

// Small collections of 8 x 6 pixels: four frames, two per data file (one with
// the single-chunk index), so that every variant is quick to read.
const Kind KINDS[] = {
    {"superblock3_extensible_bitshuffle", {"--filter", "bitshuffle", "--index", "extensible"}},
    {"superblock0_btree1_lz4", {"--superblock", "0", "--filter", "lz4"}},
    {"superblock2_dense_btree1", {"--superblock", "2", "--links", "dense"}, false},
    {"superblock3_dense_btree2_lz4", {"--links", "dense", "--index", "btree2", "--filter", "lz4"}, false},
    {"soft_links_continued_fixed_u32", {"--soft-links", "--continuation", "--index", "fixed", "--pixel", "u32"}},
    {"single_chunks_i32", {"--index", "single", "--frames-per-file", "1", "--pixel", "i32"}},
    {"in_master_implicit_u8", {"--in-master", "--index", "implicit", "--pixel", "u8"}, false},
    {"superblock0_nested_group_kinds",
     {"--superblock", "0", "--group-kinds", "plain,tracked,plain,dense,tracked", "--soft-links", "--pixel-size-links"}},
    {"user_block_tracked_groups", {"--user-block", "512", "--group-kinds", "tracked,plain", "--filter", "lz4"}},
    {"h5wasm_superblock0_bitshuffle_soft_links_tracked",
     {"--writer", "h5wasm", "--superblock", "0", "--filter", "bitshuffle", "--soft-links", "--group-kinds",
      "tracked,plain"}},
    {"h5repack_latest_lz4_applied", {"--writer", "h5repack", "--h5repack=--latest", "--h5repack-filter", "UD=32004,0,0"}},
    {"raw_frames_fixed_lz4", {"--index", "fixed", "--filter", "lz4", "--raw-frames", "2,3"}},
    // Virtual datasets: the mappings in the master's global heap, the first
    // source file broken like a data file.
    {"nxmx_vds_data_files_bitshuffle", {"--nxmx", "--vds", "data-files", "--filter", "bitshuffle"}},
    {"nxmx_vds_modules_lz4", {"--nxmx", "--vds", "modules", "--filter", "lz4"}},
};

std::vector<std::string> argsOf(const Kind& kind) {
  std::vector<std::string> args{"--width", "8", "--height", "6", "--frames", "4", "--frames-per-file", "2"};
  args.insert(args.end(), kind.args.begin(), kind.args.end());
  return args;
}

class Sweep : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    closeFile();
    files_ = fixture::make(std::string("sweep-") + GetParam().name, argsOf(GetParam()));
    copy_ = fixture::scratchDir(std::string("sweep-") + GetParam().name);
    fs::copy(files_.dir, copy_, fs::copy_options::recursive);
    master_ = copy_ + "/" + files_.value("master");
    whole_ = readCollection(master_);
    const size_t frames = std::min(std::stoul(files_.value("nframes")) + 1, size_t{MAX_FRAMES_READ});
    ASSERT_EQ(whole_.calls.size(), 2 + frames);
    for (size_t i = 0; i + 1 < whole_.calls.size(); ++i) ASSERT_EQ(whole_.calls[i].errorFlag, 0) << "call " << i;
  }
  void TearDown() override { closeFile(); }

  // The files to break: the master and the first data file.
  std::vector<std::string> filesToBreak() const {
    std::vector<std::string> names{files_.value("master")};
    const std::vector<std::string> data = files_.values("data_file");
    if (!data.empty()) names.push_back(data.front().substr(data.front().find(' ') + 1));
    return names;
  }

  // Reads the collection with `file` replaced by `bytes`, then puts it back.
  Reading readWith(const std::string& file, const std::vector<char>& bytes) {
    const std::string path = copy_ + "/" + file;
    collection::writeFile(path, bytes.data(), bytes.size());
    Reading reading = readCollection(master_);
    const std::vector<char> original = files_.bytes(file);
    collection::writeFile(path, original.data(), original.size());
    return reading;
  }

  fixture::Files files_;
  std::string copy_;
  std::string master_;
  Reading whole_;
};

TEST_P(Sweep, AFileCutShortDeliversAPartOfTheCollectionOrSaysWhyNot) {
  size_t framesDelivered = 0;
  for (const std::string& file : filesToBreak()) {
    const std::vector<char> bytes = files_.bytes(file);
    // Cuts through the superblock's fields, then 120 cuts spread evenly.
    std::vector<size_t> lengths{0, 1, 7, 8, 9, 12, 20, 40, 44, 60, 90};
    constexpr size_t CUTS = 120;
    for (size_t i = 1; i < CUTS; ++i) lengths.push_back(bytes.size() * i / CUTS);
    lengths.push_back(bytes.size() - 1);
    for (size_t length : lengths) {
      const std::string variant = file + " cut to " + std::to_string(length) + " bytes";
      const Reading reading = readWith(file, std::vector<char>(bytes.begin(), bytes.begin() + length));
      expectEveryFailureExplained(reading, variant);
      expectPartOf(reading, whole_, variant);
      framesDelivered += static_cast<size_t>(std::count_if(reading.frames.begin(), reading.frames.end(),
                                                           [](const std::vector<int>& frame) { return !frame.empty(); }));
    }
  }
  // Some cuts leave whole frames: the comparison has work to do.
  if (GetParam().cutsLeaveFrames) {
    EXPECT_GT(framesDelivered, 0u);
  } else {
    EXPECT_EQ(framesDelivered, 0u);
  }
}

TEST_P(Sweep, OverwrittenBytesGiveResultsOrReasonsNeverACrash) {
  std::mt19937_64 random(20261222);
  for (const std::string& file : filesToBreak()) {
    const std::vector<char> bytes = files_.bytes(file);
    std::uniform_int_distribution<size_t> position(0, bytes.size() - 1);
    for (int variantNumber = 0; variantNumber < 120; ++variantNumber) {
      std::vector<char> broken = bytes;
      std::string variant = file + " overwritten at";
      // Random bytes, undefined addresses, addresses inside the file and
      // large counts: what a corrupt or half-written file holds.
      const int kind = variantNumber % 4;
      for (int n = 0; n <= variantNumber % 3; ++n) {
        const size_t at = position(random);
        variant += " " + std::to_string(at);
        uint64_t value = random();
        size_t width = 1;
        if (kind == 1) value = ~uint64_t{0}, width = 8;
        if (kind == 2) value %= bytes.size(), width = 8;
        if (kind == 3) value |= uint64_t{1} << 31, width = 4;
        for (size_t i = 0; i < width && at + i < broken.size(); ++i) {
          broken[at + i] = static_cast<char>(value >> (8 * i));
        }
      }
      expectEveryFailureExplained(readWith(file, broken), variant);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Sweep, ::testing::ValuesIn(KINDS),
                         [](const ::testing::TestParamInfo<Kind>& kind) { return std::string(kind.param.name); });

}  // namespace
