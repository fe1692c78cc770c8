// Collections the HDF5 writer made, with one byte flipped inside one
// checksummed structure: the structure fails its checksum before it is used,
// so every frame either arrives exactly as written or fails with a line that
// names the structure and its address. No frame arrives with wrong pixels.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "plugin/PluginCalls.h"
#include "support/expected_frames.h"
#include "support/fixtures.h"

namespace {

const std::string SUPERBLOCK_SIGNATURE = "\x89HDF\r\n\x1a\n";

struct Damage {
  const char* structure;  // as the error line names it
  std::vector<std::string> args;  // of the collection
  std::string signature;  // the first structure with this signature in `file` is damaged
  size_t flipped;         // the byte flipped, counted from the signature
  size_t address = 0;     // of what the line names (a page inside its block), counted from the signature
  const char* file = "data_000002.h5";
};

// Frames of 2 x 2 eight-bit pixels, `perFile` in each of two data files.
std::vector<std::string> twoFiles(int perFile, std::vector<std::string> args = {}) {
  const std::vector<std::string> common{"--width", "2", "--height", "2", "--pixel", "u8", "--frames",
                                        std::to_string(2 * perFile), "--frames-per-file", std::to_string(perFile)};
  args.insert(args.end(), common.begin(), common.end());
  return args;
}

// A fixture name made of the arguments: letters and digits, '_' between them.
std::string collectionName(const std::vector<std::string>& args) {
  std::string name = "checksum";
  for (const std::string& arg : args) {
    name += '_';
    for (char c : arg) {
      if (std::isalnum(static_cast<unsigned char>(c))) name += c;
    }
  }
  return name;
}

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.structure << " in " << damage.file; }

class DamagedStructure : public ::testing::TestWithParam<Damage> {
 protected:
  void TearDown() override { closeFile(); }
};

TEST_P(DamagedStructure, FailsItsFramesCleanlyAndDeliversNoOtherPixels) {
  const Damage& d = GetParam();
  const fixture::Files written = fixture::make(collectionName(d.args), d.args);
  // A copy with the byte flipped: fixtures are shared and stay as written.
  fixture::Files files = written;
  files.dir = fixture::scratchDir("damaged");
  files.master = files.dir + "/master.h5";
  for (const std::string& name : {std::string("master.h5"), std::string("data_000001.h5"),
                                  std::string("data_000002.h5")}) {
    std::vector<char> bytes = written.bytes(name);
    if (name == d.file) {
      const size_t at = std::string(bytes.begin(), bytes.end()).find(d.signature);
      ASSERT_NE(at, std::string::npos) << d.signature << " not found in " << name;
      bytes.at(at + d.flipped) ^= 0x01;
      files.manifest.emplace("damaged_at", std::to_string(at + d.address));
    }
    std::ofstream(files.dir + "/" + name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string reason =
      std::string("checksum mismatch in ") + d.structure + " at address " + files.value("damaged_at");

  ASSERT_EQ(openFile(files.master).errorFlag, 0);
  Header header;
  CallResult result = getHeader(&header);
  ASSERT_EQ(result.errorFlag, 0) << ::testing::PrintToString(result.output.err);
  const std::vector<int> mask = expected::hostMask(written);
  const std::vector<char> stored = written.bytes("frames.bin");
  int failed = 0;
  for (int n = 1; n <= header.numberOfFrames; ++n) {
    std::vector<int> frame(mask.size(), UNTOUCHED);
    result = getData(n, frame);
    if (result.errorFlag == 0) {
      EXPECT_EQ(frame, expected::hostFrame(written, stored, mask, n)) << "frame " << n;
      continue;
    }
    ++failed;
    EXPECT_EQ(result.errorFlag, -2) << "frame " << n;
    expectLines(result.output.err, {"TARVIC ERROR: CANNOT OPEN FRAME " + std::to_string(n) + ": " + reason});
    EXPECT_EQ(frame, std::vector<int>(mask.size(), UNTOUCHED)) << "frame " << n;
  }
  EXPECT_GT(failed, 0) << "no frame read the damaged structure";
}

// Data file 2 holds the second half of the frames: structures on the way to
// them (the superblock, group and dataset headers, dense groups' heaps and name
// indexes) and the chunk indexes of each kind.
INSTANTIATE_TEST_SUITE_P(
    Structures, DamagedStructure,
    testing::Values(
        Damage{"superblock", twoFiles(2), SUPERBLOCK_SIGNATURE, 20},
        Damage{"superblock", twoFiles(2, {"--superblock", "2"}), SUPERBLOCK_SIGNATURE, 30},
        Damage{"object header", twoFiles(2), "OHDR", 24},
        Damage{"object header continuation block", twoFiles(2, {"--continuation"}), "OCHK", 6},
        Damage{"fractal heap header", twoFiles(2, {"--links", "dense"}), "FRHP", 112},
        Damage{"fractal heap direct block", twoFiles(2, {"--links", "dense"}), "FHDB", 100},
        Damage{"version-2 B-tree header", twoFiles(2, {"--links", "dense"}), "BTHD", 24},
        Damage{"version-2 B-tree leaf node", twoFiles(2, {"--links", "dense"}), "BTLF", 8},
        Damage{"version-2 B-tree header", twoFiles(100, {"--index", "btree2"}), "BTHD", 16},
        Damage{"version-2 B-tree internal node", twoFiles(100, {"--index", "btree2"}), "BTIN", 10},
        Damage{"version-2 B-tree leaf node", twoFiles(100, {"--index", "btree2"}), "BTLF", 8},
        Damage{"fixed array header", twoFiles(2, {"--index", "fixed"}), "FAHD", 8},
        Damage{"fixed array data block", twoFiles(2, {"--index", "fixed"}), "FADB", 14},
        // Pages of 1024 elements: the second page, behind the block's prefix,
        // its 1-byte page bitmap, the block's checksum and the first page.
        Damage{"fixed array data block page", twoFiles(1100, {"--index", "fixed"}), "FADB",
               19 + (1024 * 8 + 4) + 8, 19 + (1024 * 8 + 4)},
        Damage{"extensible array header", twoFiles(2), "EAHD", 8},
        Damage{"extensible array index block", twoFiles(2), "EAIB", 14},
        Damage{"extensible array data block", twoFiles(30), "EADB", 18},
        Damage{"extensible array secondary block", twoFiles(300), "EASB", 18}));

// The master's structures that every frame needs: the superblock, and the
// indirect block of the dense group that holds the links to forty data files.
TEST(DamagedMaster, FailsTheHeaderWithTheReason) {
  struct Case {
    const char* structure;
    std::vector<std::string> args;
    std::string signature;
    size_t flipped;
  };
  const Case cases[] = {
      {"superblock", {}, SUPERBLOCK_SIGNATURE, 20},
      {"fractal heap indirect block",
       {"--links", "dense", "--frames", "40", "--frames-per-file", "1", "--width", "2", "--height", "2"},
       "FHIB",
       20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.structure);
    const fixture::Files written = fixture::make(collectionName(c.args), c.args);
    const std::string copy = fixture::scratchDir("damaged-master");
    ASSERT_EQ(std::system(("cp -r '" + written.dir + "/.' '" + copy + "'").c_str()), 0);
    std::vector<char> bytes = written.bytes("master.h5");
    const size_t at = std::string(bytes.begin(), bytes.end()).find(c.signature);
    ASSERT_NE(at, std::string::npos);
    bytes.at(at + c.flipped) ^= 0x01;
    std::ofstream(copy + "/master.h5", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    ASSERT_EQ(openFile(copy + "/master.h5").errorFlag, 0);
    Header header;
    const CallResult result = getHeader(&header);
    EXPECT_EQ(result.errorFlag, -4);
    expectLines(result.output.err, {"TARVIC ERROR: CANNOT READ *"});
    ASSERT_FALSE(result.output.err.empty());
    const std::string reason =
        std::string(": checksum mismatch in ") + c.structure + " at address " + std::to_string(at);
    const std::string& line = result.output.err.back();
    EXPECT_EQ(line.substr(line.size() - std::min(line.size(), reason.size())), reason) << line;
    closeFile();
  }
}

}  // namespace
