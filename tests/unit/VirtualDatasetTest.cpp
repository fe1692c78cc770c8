// Virtual datasets the HDF5 library wrote (scripts/make_fixture.py --vds):
// their mappings decode to what h5py's virtual_sources() reports, and every
// frame assembled through the plan equals what h5py reads through the
// dataset. Mapping objects patched by hand fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/Errors.h"
#include "data/Dataset.h"
#include "data/FrameSource.h"
#include "data/H5File.h"
#include "data/VirtualFrames.h"
#include "hdf5/H5DataLayoutMsg.h"
#include "hdf5/H5FillValueMsg.h"
#include "hdf5/H5GlobalHeap.h"
#include "hdf5/H5Selection.h"
#include "hdf5/JenkinsLookup3Checksum.h"
#include "support/assemble_frame.h"
#include "support/file_image.h"
#include "support/fixtures.h"

namespace {

using Args = std::vector<std::string>;

// One collection of virtual-dataset fixtures: make() puts "vds-" before the name to form the
// fixture's name and passes args on unchanged. The name also becomes the suffix of the
// parameterized tests.
struct Kind {
  const char* name;
  Args args;
};

// Other tests pick entries by position: KINDS[3] is modules, KINDS[4] unlimited, KINDS[5] growing
// and KINDS[7] unlimited-all-present. A new entry therefore goes at the end; inserting one earlier
// would hand those tests a different collection.
const std::vector<Kind> KINDS = {
    {"data-files", {"--vds", "data-files", "--nxmx", "--filter", "bitshuffle", "--frames", "7", "--frames-per-file", "3"}},
    {"same-file", {"--vds", "same-file", "--frames", "4", "--frames-per-file", "2", "--superblock", "0"}},
    {"strided", {"--vds", "strided", "--nxmx", "--frames", "6", "--pixel", "u32"}},
    {"modules", {"--vds", "modules", "--nxmx", "--frames", "3", "--width", "13", "--height", "11",
                 "--vds-fill", "65535", "--filter", "lz4"}},
    {"unlimited", {"--vds", "unlimited", "--nxmx", "--frames", "9", "--frames-per-file", "3", "--missing-data-file",
                   "2"}},
    {"growing", {"--vds", "growing", "--frames", "5", "--index", "btree2"}},
    {"images", {"--vds", "images", "--nxmx", "--frames", "3", "--pixel", "u8"}},
    {"unlimited-all-present", {"--vds", "unlimited", "--frames", "9", "--frames-per-file", "3", "--index", "btree2"}},
    {"pixels", {"--vds", "pixels", "--nxmx", "--frames", "3", "--width", "7", "--height", "5", "--filter", "lz4"}},
};

fixture::Files make(const Kind& kind) { return fixture::make(std::string("vds-") + kind.name, kind.args); }

// UNLIMITED is a reserved value of the 64-bit range, so it is written as "U", the same letter the
// expected texts use, and not as a twenty-digit number.
std::string numberText(uint64_t value) { return value == H5Selection::UNLIMITED ? "U" : std::to_string(value); }

// A selection in the manifest's form: "all", "regular:" with a single run
// written as start,1,1,length, or "blocks:" and the number of elements.
std::string canonical(const H5Selection& selection) {
  if (selection.type == H5Selection::ALL) return "all";
  std::vector<H5Selection::Regular> dims = selection.dimensions;
  if (!selection.regular) {
    // Blocks that are every combination of equally spaced equal runs per
    // dimension are a regular selection.
    const size_t rank = selection.rank;
    // points sums the elements of all blocks for the "blocks:" form; combinations multiplies the
    // distinct runs per dimension, to be compared with the number of blocks at the end.
    uint64_t combinations = 1, points = 0;
    for (size_t b = 0; b < selection.numberOfBlocks(); ++b) {
      uint64_t size = 1;
      for (size_t k = 0; k < rank; ++k) {
        // Blocks lie one after another in a flat array, each as rank starts followed by rank ends,
        // so block b begins at b * 2 * rank. Ends are inclusive, hence the + 1: a block from 4 to
        // 6 has 3 elements.
        size *= selection.blocks[b * 2 * rank + rank + k] - selection.blocks[b * 2 * rank + k] + 1;
      }
      points += size;
    }
    bool regular = true;
    dims.clear();
    for (size_t k = 0; k < rank; ++k) {
      // The same run of one dimension turns up once for each combination with the other
      // dimensions. The set drops those repeats and sorts the runs by start, which the merging
      // below relies on.
      std::set<std::pair<uint64_t, uint64_t>> unique;
      for (size_t b = 0; b < selection.numberOfBlocks(); ++b) {
        unique.emplace(selection.blocks[b * 2 * rank + k], selection.blocks[b * 2 * rank + rank + k]);
      }
      std::vector<std::pair<uint64_t, uint64_t>> runs;
      for (const auto& run : unique) {
        // Runs that touch become one: (0,2) and (3,5) give (0,5), because 2 + 1 is 3. Two ways of
        // cutting the same range into blocks thus end in the same text.
        if (!runs.empty() && runs.back().second + 1 == run.first) {
          runs.back().second = run.second;
        } else {
          runs.push_back(run);
        }
      }
      // Counted before merging, since numberOfBlocks() counts the blocks as stored. With merged
      // runs the product would come out too small wherever blocks touch.
      combinations *= unique.size();
      // The first run sets the block length and the first two starts set the stride. Runs 0-1, 4-5
      // and 8-9 give start 0, stride 4, count 3, block 2; a run of another length or at another
      // distance clears regular.
      const uint64_t block = runs[0].second - runs[0].first + 1;
      const uint64_t stride = runs.size() > 1 ? runs[1].first - runs[0].first : 1;
      for (size_t i = 0; i < runs.size(); ++i) {
        regular = regular && runs[i].second - runs[i].first + 1 == block && runs[i].first == runs[0].first + i * stride;
      }
      dims.push_back({runs[0].first, stride, runs.size(), block});
    }
    // Equal runs in each dimension are not enough. Two blocks on a diagonal have two row runs and
    // two column runs, so 4 combinations against 2 blocks: the grid is not filled and the
    // selection stays a list of blocks.
    if (!regular || combinations != selection.numberOfBlocks()) return "blocks:" + std::to_string(points);
  }
  std::string text = "regular:";
  for (size_t k = 0; k < dims.size(); ++k) {
    H5Selection::Regular d = dims[k];
    // A single block, or blocks without gaps, is one run: 0,3,2,3 becomes 0,1,1,6. Unlimited
    // counts and blocks are left as they are, because multiplying the reserved value would give a
    // meaningless length.
    if (d.count != H5Selection::UNLIMITED && d.block != H5Selection::UNLIMITED && (d.count == 1 || d.stride == d.block)) {
      d = {d.start, 1, 1, d.count * d.block};
    }
    text += (k == 0 ? "" : ";") + numberText(d.start) + "," + numberText(d.stride) + "," + numberText(d.count) + "," +
            numberText(d.block);
  }
  return text;
}

class VirtualDatasetKinds : public ::testing::TestWithParam<Kind> {};

TEST_P(VirtualDatasetKinds, MappingsDecodeToWhatTheHdf5LibraryReports) {
  const fixture::Files files = make(GetParam());
  const Dataset dataset(H5File(files.master), "/entry/data/data");
  ASSERT_TRUE(dataset.isVirtual());
  std::vector<std::string> decoded;
  // The decoded lines are compared as a whole vector, so the mappings must also come out in the
  // order the manifest lists them, not just with the same contents.
  for (const H5VirtualMapping& mapping : dataset.virtualMappings()) {
    decoded.push_back(mapping.sourceFile + " " + mapping.sourceDataset + " " + canonical(mapping.sourceSelection) +
                      " " + canonical(mapping.virtualSelection));
  }
  EXPECT_EQ(decoded, files.values("vds_mapping"));
  // A virtual dataset holds no elements of its own, so reading it directly has to throw; its
  // frames are reached through VirtualFrames.
  EXPECT_THROW(dataset.read(nullptr, {}), std::runtime_error);
}

TEST_P(VirtualDatasetKinds, EveryFrameAssembledThroughThePlanIsWhatTheHdf5LibraryReads) {
  const fixture::Files files = make(GetParam());
  const Dataset dataset(H5File(files.master), "/entry/data/data");
  const VirtualFrames plan(dataset);
  // The shape is asserted before any bytes are compared: the frame count is the divisor below, and
  // a wrong row or column count would make the offsets into frames.bin meaningless.
  ASSERT_EQ(plan.frameCount(), std::stoul(files.value("nframes")));
  ASSERT_EQ(plan.rows(), std::stoul(files.value("height")));
  ASSERT_EQ(plan.columns(), std::stoul(files.value("width")));
  const std::vector<char> expected = files.bytes("frames.bin");
  // frames.bin holds the expected frames back to back, so frame k starts at k * frameBytes. The
  // assertion after this ties that size to rows, columns and element size.
  const size_t frameBytes = expected.size() / plan.frameCount();
  ASSERT_EQ(frameBytes, plan.rows() * plan.columns() * dataset.elementSize());
  for (size_t k = 0; k < plan.frameCount(); ++k) {
    // An empty problem text means the frame can be assembled. Checking it first makes a planning
    // failure show its own message beside the byte mismatch.
    EXPECT_EQ(plan.problem(k), "") << "frame " << k;
    const std::vector<char> frame = virtual_frames::assembleFrame(plan, k);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), expected.begin() + k * frameBytes)) << "frame " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, VirtualDatasetKinds, ::testing::ValuesIn(KINDS),
                         [](const ::testing::TestParamInfo<Kind>& parameter) {
                           std::string name = parameter.param.name;
                           // GoogleTest accepts only letters, digits and underscores in parameter
                           // names, so "same-file" has to become "same_file".
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(VirtualFrames, SourcesAreResolvedPerBlockAndModule) {
  const fixture::Files unlimited = make(KINDS[4]);  // blocks of 3 frames
  const VirtualFrames blocks(Dataset(H5File(unlimited.master), "/entry/data/data"));
  // Blocks 0 and 2 were written, block 1 deleted: the frames stop before it.
  ASSERT_EQ(blocks.sources().size(), 1u);
  EXPECT_EQ(blocks.sources()[0].file, unlimited.dir + "/frames_0.h5");
  EXPECT_EQ(blocks.frameCount(), 3u);
  // Frame 3 is the first one past the end of the plan (frames 0 to 2). Asking for it gives no
  // pieces and does not throw.
  EXPECT_EQ(blocks.pieces(3).size(), 0u);

  const fixture::Files modules = make(KINDS[3]);
  const VirtualFrames plan(Dataset(H5File(modules.master), "/entry/data/data"));
  ASSERT_EQ(plan.sources().size(), 4u);
  // The last of the three frames is used, so that a source frame wrongly left at 0 would show.
  const std::vector<FramePiece> pieces = plan.pieces(2);
  ASSERT_EQ(pieces.size(), 4u);
  // A 2 x 2 grid of modules of 4 x 5 pixels with gaps of 2 pixels (11 x 13).
  const FrameRect expected[] = {{0, 0, 4, 5}, {0, 7, 4, 5}, {6, 0, 4, 5}, {6, 7, 4, 5}};
  for (size_t m = 0; m < 4; ++m) {
    const FramePiece& piece = pieces[m];
    // Each module has a source of its own, numbered in the order of the mappings, and virtual
    // frame 2 is frame 2 in all four of them.
    EXPECT_EQ(piece.source, m);
    EXPECT_EQ(piece.sourceFrame, 2u);
    EXPECT_EQ(std::vector<size_t>({piece.to.row, piece.to.column, piece.to.rows, piece.to.columns}),
              std::vector<size_t>({expected[m].row, expected[m].column, expected[m].rows, expected[m].columns}));
    // Both offsets are unsigned, so a sum of 0 stands for row 0 and column 0: each module is taken
    // from the top left corner of its source.
    EXPECT_EQ(piece.from.row + piece.from.column, 0u);
  }
  // The fixture was made with --vds-fill 65535, which is two bytes of 0xff in a 16-bit element.
  // The gaps between the modules take this value.
  EXPECT_EQ(plan.fillValue(), std::string("\xff\xff", 2));
}

TEST(VirtualFrames, AMappingThatIsNotPlaneByPlaneFailsOnlyTheFramesItReaches) {
  // Frames 0 and 1 are the two halves of source frame 0; frames 2 and 3 are
  // source frames 1 and 2.
  const fixture::Files files = fixture::make("vds-reshaped", {"--vds", "reshaped", "--frames", "4"});
  const VirtualFrames plan(Dataset(H5File(files.master), "/entry/data/data"));
  ASSERT_EQ(plan.frameCount(), 4u);
  // Both selections hold 120 elements (1 x 10 x 12 and 2 x 5 x 12), so the counts agree and only
  // the shapes differ. The plan is still made; the mismatch is reported per frame.
  for (size_t k : {0, 1}) {
    EXPECT_NE(plan.problem(k).find("maps a source selection of 1 x 10 x 12 elements onto a virtual one of 2 x 5 x 12"),
              std::string::npos)
        << plan.problem(k);
    // A frame with a problem hands out no pieces, so a caller that skips problem() finds nothing
    // to copy instead of a wrong part of the source.
    EXPECT_EQ(plan.pieces(k).size(), 0u);
  }
  const std::vector<char> expected = files.bytes("frames.bin");
  const size_t frameBytes = expected.size() / 4;
  // These frames come from the same dataset as the failing two, which shows that one bad mapping
  // leaves the others readable.
  for (size_t k : {2, 3}) {
    EXPECT_EQ(plan.problem(k), "");
    const std::vector<char> frame = virtual_frames::assembleFrame(plan, k);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), expected.begin() + k * frameBytes)) << "frame " << k;
  }
}

TEST(VirtualFrames, SourceNamesTakeTheBlockNumber) {
  EXPECT_EQ(VirtualFrames::withBlock("frames_%b.h5", 12), "frames_12.h5");
  // "%%" stands for a plain percent sign and "%b" may occur more than once. Another letter after
  // the percent sign, or none at all, throws, as the next two lines check.
  EXPECT_EQ(VirtualFrames::withBlock("100%%_%b_%b", 3), "100%_3_3");
  EXPECT_THROW(VirtualFrames::withBlock("frames_%d.h5", 1), std::runtime_error);
  EXPECT_THROW(VirtualFrames::withBlock("frames_%", 1), std::runtime_error);
}

// --- hand-patched mapping objects -------------------------------------------------

// A master whose one mapping is the whole of /entry/data/stack_1 in the same file.
const Args ONE_MAPPING = {"--vds", "same-file", "--frames", "2", "--frames-per-file", "2"};

struct Patch {
  const char* name;
  // Changes the mapping object (`object` bytes from `at`; the checksum is its last 4).
  void (*apply)(std::vector<char>& bytes, size_t at, size_t size);
  // False only for the checksum case itself. The others are sealed again after the change, because
  // otherwise they would all stop at the checksum and never reach the check they are meant for.
  bool rechecksum;
  // A part of the expected error text, so the case must fail for its own reason and not merely
  // fail.
  const char* message;
};

// Writes the value in place, lowest byte first, as HDF5 stores its numbers. The vector does not
// grow, so all four bytes must already exist.
void put32(std::vector<char>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// In the object: version (0), count (1..8), "." (9), "/entry/data/stack_1" (11),
// source "all" (31..46), virtual hyperslab version 1 (47): rank at 63, number
// of blocks at 67, starts from 71, ends from 83.
const std::vector<Patch> PATCHES = {
    {"bad checksum", [](std::vector<char>& b, size_t at, size_t) { b[at + 12] ^= 1; }, false,
     "checksum mismatch in virtual dataset mapping object"},
    {"count past the object", [](std::vector<char>& b, size_t at, size_t) { put32(b, at + 1, 1000000); }, true,
     "cannot hold 1000000 mappings"},
    {"name without terminator",
     [](std::vector<char>& b, size_t at, size_t size) { std::fill(b.begin() + at + 9, b.begin() + at + size - 4, 'x'); },
     true, "not terminated"},
    {"wrong rank", [](std::vector<char>& b, size_t at, size_t) { put32(b, at + 63, 2); }, true,
     "a selection of rank 2 in a dataset of rank 3"},
    {"block outside the extent", [](std::vector<char>& b, size_t at, size_t) { put32(b, at + 87, 10); }, true,
     "beyond the extent 10 of dimension 1"},
    {"blocks past the object", [](std::vector<char>& b, size_t at, size_t) { put32(b, at + 67, 0x10000000); }, true,
     "reaches past its mapping"},
    {"end before start", [](std::vector<char>& b, size_t at, size_t) { put32(b, at + 75, 12); }, true,
     "ends before it starts"},
    {"point selection", [](std::vector<char>& b, size_t at, size_t) { put32(b, at + 47, 1); }, true,
     "point selections not supported"},
    {"version 1", [](std::vector<char>& b, size_t at, size_t) { b[at] = 1; }, true, "version 1 not supported"},
};

TEST(VirtualDatasetMappingObject, PatchedObjectsFailCleanly) {
  const fixture::Files files = fixture::make("vds-one-mapping", ONE_MAPPING);
  const Dataset original(H5File(files.master), "/entry/data/data");
  ASSERT_EQ(original.virtualMappings().size(), 1u);
  ASSERT_EQ(original.virtualMappings()[0].sourceDataset, "/entry/data/stack_1");
  // The layout message names the object by the address of its heap collection and an index in it.
  // The offset of the object's data then serves as a position in the bytes of the whole file,
  // which is what the patches change.
  const H5GlobalHeap::HeapObject object =
      H5GlobalHeap(original.layout().at(original.layout().globalHeapAddress()))
          .object(original.layout().globalHeapIndex());
  const size_t at = object.data.offset();
  const size_t size = object.size;
  // Guards the fixed offsets in PATCHES. The three ends start at 83 and take 4 bytes each, up to
  // 95, and the checksum's 4 bytes make 99. If the fixture's names or encoding change, the test
  // stops here and does not patch the wrong bytes.
  ASSERT_EQ(size, 99u);

  for (const Patch& patch : PATCHES) {
    // A fresh copy for each patch, so that changes do not add up and each message belongs to one
    // change.
    std::vector<char> bytes = files.bytes("master.h5");
    patch.apply(bytes, at, size);
    // Must come after the patch. The sum covers the object up to its last 4 bytes, which hold the
    // sum itself.
    if (patch.rechecksum) put32(bytes, at + size - 4, H5_checksum_lookup3(&bytes[at], size - 4, 0));
    const std::string path = fixture::scratchDir("vds-patched") + "/master.h5";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before it is opened again below.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    try {
      // The failure is expected while the dataset is being opened: mappings are decoded and
      // checked there, before a frame is asked for.
      Dataset(H5File(path), "/entry/data/data");
      ADD_FAILURE() << patch.name << ": opened";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(patch.message), std::string::npos) << patch.name << ": " << error.what();
    }
  }
}

// The mapping object of the master `files` wrote, as `at` (its offset in
// the file) and `size`.
struct MappingObject {
  size_t at, size;
  // The mappings as decoded before any change. Tests work out offsets inside the object from the
  // lengths of their names.
  std::vector<H5VirtualMapping> mappings;
};

MappingObject mappingObject(const fixture::Files& files) {
  const Dataset dataset(H5File(files.master), "/entry/data/data");
  const H5GlobalHeap::HeapObject object =
      H5GlobalHeap(dataset.layout().at(dataset.layout().globalHeapAddress())).object(dataset.layout().globalHeapIndex());
  return {object.data.offset(), object.size, dataset.virtualMappings()};
}

// A copy of the collection `files` in a folder of its own, its master's
// mapping object changed by `change` (given the object's offset) and sealed
// with its checksum again; returns the master's path.
template <typename Change>
std::string patchedCopy(const fixture::Files& files, const std::string& name, Change change) {
  // The place and size are taken from the unpatched file and hold for the copy too, since it has
  // the same bytes. For that reason change may overwrite bytes but must not insert or remove any.
  const MappingObject object = mappingObject(files);
  const std::string dir = fixture::scratchDir(name);
  // The whole folder is copied because sources are looked up beside the master; a patched master
  // alone would not find its data files.
  std::filesystem::copy(files.dir, dir, std::filesystem::copy_options::recursive);
  std::vector<char> bytes = files.bytes("master.h5");
  change(bytes, object.at);
  put32(bytes, object.at + object.size - 4, H5_checksum_lookup3(&bytes[object.at], object.size - 4, 0));
  const std::string path = dir + "/master.h5";
  // Replaces the master copied above. The temporary stream closes here, so the caller can open the
  // returned path at once.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

void put64(std::vector<char>& bytes, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

TEST(VirtualFrames, SelectionsNear2To64AreRefusedOrFailTheirFramesNeverWrap) {
  // One growing source: both selections regular hyperslabs of 8-byte numbers,
  // each dimension's start, stride, count and block 32 bytes from the
  // selection's 17th byte.
  const fixture::Files files = make(KINDS[5]);
  const MappingObject object = mappingObject(files);
  ASSERT_EQ(object.mappings.size(), 1u);
  const H5VirtualMapping& mapping = object.mappings[0];
  // Version (1 byte) and count (8 bytes) make 9, followed by the two names, each with its
  // terminating zero byte.
  const size_t source = 9 + mapping.sourceFile.size() + 1 + mapping.sourceDataset.size() + 1;
  // The source selection comes first: 17 bytes of type, version, flags, length and rank, then 32
  // bytes for each of the 3 dimensions.
  const size_t virtualSelection = source + 17 + 3 * 32;
  // which is 0 for start, 1 for stride, 2 for count and 3 for block. The start of dimension 1, for
  // example, lies at selection + 17 + 32, the selection's byte 49.
  auto field = [](size_t selection, size_t dimension, size_t which) { return selection + 17 + 32 * dimension + 8 * which; };
  const uint64_t top = ~uint64_t{0};
  struct Case {
    const char* name;
    // Counted from the start of the mapping object; the place of the object in the file is added
    // when the value is written.
    size_t offset;
    uint64_t value;
    const char* opening;  // what opening or planning says; null when the plan is made
  };
  const std::vector<Case> cases = {
      // The rows of the source end past 2^64: start + rows would wrap to a few rows.
      {"source rows from 2^64 - 2", field(source, 1, 0), top - 1, "overflows"},
      {"source columns from 2^64 - 5", field(source, 2, 0), top - 4, "overflows"},
      // Its 10 rows end at 2^64 - 1, then one below.
      {"source rows from 2^64 - 10", field(source, 1, 0), top - 9, "past the largest extent"},
      {"source rows from 2^64 - 11", field(source, 1, 0), top - 10, nullptr},
      {"source rows 2^63 apart, twice", field(source, 1, 1), uint64_t{1} << 63, nullptr},
      {"virtual frames from 2^64 - 2", field(virtualSelection, 0, 0), top - 1, "overflows"},
      // In the source's range of numbers, far past its frames.
      {"source rows from 2^63", field(source, 1, 0), uint64_t{1} << 63, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string master = patchedCopy(files, "vds-near-2-64", [&](std::vector<char>& bytes, size_t at) {
      put64(bytes, at + c.offset, c.value);
      // The word "twice" in a case's name is more than a label: it also sets the count to 2. With
      // a single block the huge stride would not come into play.
      if (std::string(c.name).find("twice") != std::string::npos) put64(bytes, at + field(source, 1, 2), 2);
    });
    try {
      const H5File file(master);
      const Dataset dataset(file, "/entry/data/data");
      const auto plan = std::make_shared<const VirtualFrames>(dataset);
      // A plan was made although an error was expected. The rest of the loop body is meant for
      // cases that plan and then fail to read, so it is skipped.
      if (c.opening != nullptr) {
        ADD_FAILURE() << "planned";
        continue;
      }
      ASSERT_GT(plan->frameCount(), 0u);
      FileOpener opener;
      const FrameSource frames(FrameSource::VIRTUAL, plan->rows(), plan->columns(), dataset.elementType(), opener, plan);
      // Filled with a known letter, so that the comparison after the failed read shows whether
      // anything was written to the buffer.
      std::vector<char> out(plan->rows() * plan->columns() * dataset.elementSize(), 'x');
      BufferSink sink(out.data(), dataset.elementSize());
      EXPECT_THROW(frames.read(file, 1, 0, sink), ReadError);
      EXPECT_EQ(out, std::vector<char>(out.size(), 'x'));
    } catch (const ReadError& error) {
      // Reached when opening or planning throws. For a case whose opening is null that is itself a
      // failure. Errors of another type are not caught here and fail the test as well.
      ASSERT_NE(c.opening, nullptr) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.opening), std::string::npos) << error.what();
    }
  }
}

TEST(VirtualFrames, AnUnlimitedMappingWithoutABlockNumberIsOneSourceRepeated) {
  // frames_%b.h5 patched to frames_00.h5, a copy of block 0's file: blocks
  // of 3 frames over the extent of 9, each the same 3 source frames.
  const fixture::Files files = make(KINDS[7]);
  const MappingObject object = mappingObject(files);
  const std::vector<char> original = files.bytes("master.h5");
  const std::string name = "frames_%b.h5";
  // Searches inside the mapping object only, but the result counts from the start of the file, as
  // the patch needs it. If the name is not found, the result is the object's end and the assertion
  // below stops the test.
  const size_t at = static_cast<size_t>(
      std::search(original.begin() + object.at, original.begin() + object.at + object.size, name.begin(), name.end()) -
      original.begin());
  ASSERT_LT(at, object.at + object.size);
  const std::string master = patchedCopy(files, "vds-no-block", [&](std::vector<char>& bytes, size_t) {
    // Both names are 12 characters long, so the terminator and the selections after it keep their
    // places.
    std::copy_n("frames_00.h5", name.size(), bytes.begin() + at);
  });
  const std::string dir = master.substr(0, master.rfind('/'));
  // Done before the plan is made, because the patched mapping now names a file that the fixture
  // did not write.
  std::filesystem::copy_file(dir + "/frames_0.h5", dir + "/frames_00.h5");
  const VirtualFrames plan(Dataset(H5File(master), "/entry/data/data"));
  ASSERT_EQ(plan.sources().size(), 1u);
  EXPECT_EQ(plan.sources()[0].file, dir + "/frames_00.h5");
  ASSERT_EQ(plan.frameCount(), 9u);
  const std::vector<char> expected = files.bytes("frames.bin");
  const size_t frameBytes = expected.size() / 9;
  for (size_t k = 0; k < 9; ++k) {
    const std::vector<char> frame = virtual_frames::assembleFrame(plan, k);
    // The blocks repeat after 3 frames: virtual frame 7 must equal expected frame 1, since 7 % 3
    // is 1.
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), expected.begin() + (k % 3) * frameBytes)) << "frame " << k;
  }
}

// --- the messages around the mapping object ----------------------------------------

TEST(H5GlobalHeap, ObjectsAreFoundByIndexInsideTheirCollection) {
  FileImage image(0);
  // The collection's size counts everything: its own header (16), the first object's header (16)
  // and padded data (8), the second's header (16) and data (16), 72 bytes in all.
  image.putBytes(0, std::string("GCOL")).put8(4, 1).put64(8, 16 + 16 + 8 + 16 + 16);
  image.put16(16, 1).put64(24, 5).putBytes(32, std::string("abcde"));  // padded to 8
  // Padding moves this object to 16 + 16 + 8 = 40. Its data runs from 56 to 71 and ends exactly
  // with the collection, so one more byte already reaches too far.
  image.put16(40, 2).put64(48, 16).putBytes(56, std::string("0123456789abcdef"));
  const H5GlobalHeap heap(image.view());
  EXPECT_EQ(heap.object(2).data.readBytes(0, heap.object(2).size), "0123456789abcdef");
  // The size is the stored one, 5, without the padding to 8.
  EXPECT_EQ(heap.object(1).size, 5u);
  EXPECT_THROW(heap.object(3), NotFound);

  image.put64(48, 17);  // one byte past the collection
  EXPECT_THROW(H5GlobalHeap(image.view()).object(2), std::runtime_error);
  image.put64(8, 1000);  // a collection past the file
  EXPECT_THROW(H5GlobalHeap{image.view()}, OutsideFile);
  image.putBytes(0, std::string("GCOX"));
  EXPECT_THROW(H5GlobalHeap{image.view()}, std::runtime_error);
}

TEST(H5FillValueMsg, EveryVersionAndTheOldMessage) {
  struct Case {
    const char* name;
    uint16_t type;
    std::vector<uint8_t> bytes;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"old", H5FillValueMsg::OLD_TYPE, {2, 0, 0, 0, 0x34, 0x12}, "\x34\x12"},
      {"version 1", H5FillValueMsg::TYPE, {1, 1, 1, 1, 2, 0, 0, 0, 7, 0}, std::string("\x07\0", 2)},
      {"version 2 defined", H5FillValueMsg::TYPE, {2, 1, 1, 1, 2, 0, 0, 0, 9, 9}, "\x09\x09"},
      {"version 2 undefined", H5FillValueMsg::TYPE, {2, 1, 1, 0}, ""},
      {"version 3 with a value", H5FillValueMsg::TYPE, {3, 0x20 | 0x04, 2, 0, 0, 0, 0xff, 0xff}, "\xff\xff"},
      {"version 3 without", H5FillValueMsg::TYPE, {3, 0x10}, ""},
  };
  // The encodings differ in where the value's size stands: at byte 0 in the old message, at byte 4
  // in versions 1 and 2, at byte 2 in version 3. A message without a value gives an empty string.
  for (const Case& c : cases) {
    FileImage image(0);
    for (size_t i = 0; i < c.bytes.size(); ++i) image.put8(i, c.bytes[i]);
    EXPECT_EQ(H5FillValueMsg(image.view(), c.type).value(), c.value) << c.name;
  }
  FileImage unknown(0);
  unknown.putBytes(0, {4, 0});
  EXPECT_THROW(H5FillValueMsg(unknown.view(), H5FillValueMsg::TYPE).value(), std::runtime_error);
  FileImage past(0);
  past.putBytes(0, {3, 0x20, 0xff, 0, 0, 0});  // a value of 255 bytes in a message of 6
  EXPECT_THROW(H5FillValueMsg(past.view(), H5FillValueMsg::TYPE).value(), OutsideFile);
}

TEST(H5DataLayoutMsg, VirtualLayoutNamesItsMappingObject) {
  FileImage image(0);
  // Layout version 4, class 3 (virtual), then the heap collection's address in 8 bytes and the
  // object's index in 4.
  image.putBytes(0, {4, 3}).put64(2, 4096).put32(10, 1);
  const H5DataLayoutMsg layout(image.view());
  EXPECT_TRUE(layout.isVirtual());
  EXPECT_FALSE(layout.isChunked());
  EXPECT_EQ(layout.globalHeapAddress(), 4096u);
  EXPECT_EQ(layout.globalHeapIndex(), 1u);
  EXPECT_THROW(layout.getRawData(), std::runtime_error);
  // The same bytes under version 3 must be refused, as the virtual class came with version 4 of
  // the message.
  image.put8(0, 3);
  EXPECT_THROW(H5DataLayoutMsg{image.view()}, std::runtime_error);
  // Version 4 is put back first, so that the index alone is wrong: 0x10000 does not fit the 16-bit
  // index that heap objects carry.
  image.put8(0, 4).put32(10, 0x10000);
  EXPECT_THROW(H5DataLayoutMsg{image.view()}, std::runtime_error);
}

// --- selections the writer here does not produce -----------------------------------

struct EncodedSelection {
  const char* name;
  std::vector<uint8_t> bytes;
  std::string text;  // H5Selection::text(), or the failure's message
};

// Builds an encoding from pairs of value and width, lowest byte first: {2, 4} becomes 2, 0, 0, 0.
// Bits beyond the width are dropped.
std::vector<uint8_t> le(std::initializer_list<std::pair<uint64_t, int>> fields) {
  std::vector<uint8_t> bytes;
  for (const auto& field : fields) {
    for (int i = 0; i < field.second; ++i) bytes.push_back(static_cast<uint8_t>(field.first >> (8 * i)));
  }
  return bytes;
}

TEST(H5Selection, EncodingsOfEveryVersion) {
  const uint64_t U = H5Selection::UNLIMITED;
  // All encodings start with type and version, 4 bytes each. Hyperslabs of version 2 use 8-byte
  // numbers; version 3 states the width in a byte of its own, and a regular count of all ones in
  // that width (0xFFFFFFFF in 4 bytes) means unlimited.
  const std::vector<EncodedSelection> cases = {
      {"all", le({{3, 4}, {1, 4}, {0, 4}, {0, 4}}), "all"},
      {"version 2 regular", le({{2, 4}, {2, 4}, {1, 1}, {0, 4}, {1, 4}, {0, 8}, {3, 8}, {U, 8}, {3, 8}}),
       "regular 0:3:U:3"},
      {"version 2 irregular", le({{2, 4}, {2, 4}, {0, 1}, {0, 4}, {2, 4}, {2, 8}, {0, 8}, {0, 8}, {1, 8}, {4, 8},
                                  {5, 8}, {0, 8}, {6, 8}, {4, 8}}),
       "2 blocks"},
      {"version 3 regular, 4-byte numbers",
       le({{2, 4}, {3, 4}, {1, 1}, {4, 1}, {1, 4}, {5, 4}, {1, 4}, {0xFFFFFFFF, 4}, {1, 4}}), "regular 5:1:U:1"},
      {"version 3 irregular, 2-byte numbers",
       le({{2, 4}, {3, 4}, {0, 1}, {2, 1}, {1, 4}, {1, 2}, {7, 2}, {9, 2}}), "1 block"},
      {"version 3 of 3-byte numbers", le({{2, 4}, {3, 4}, {1, 1}, {3, 1}, {1, 4}}), "numbers of 3 bytes"},
      {"none", le({{0, 4}, {1, 4}, {0, 4}, {0, 4}}), "empty selections not supported"},
      {"rank 0", le({{2, 4}, {1, 4}, {0, 4}, {0, 4}, {0, 4}, {0, 4}}), "selection of rank 0"},
      {"stride below block", le({{2, 4}, {2, 4}, {1, 1}, {0, 4}, {1, 4}, {0, 8}, {2, 8}, {2, 8}, {3, 8}}),
       "stride below its block"},
      {"truncated regular", le({{2, 4}, {2, 4}, {1, 1}, {0, 4}, {3, 4}, {0, 8}}), "reaches past its mapping"},
      {"hyperslab version 4", le({{2, 4}, {4, 4}, {0, 4}}), "version 4 not supported"},
      // Coordinates reach at most 2^64 - 2: the largest extent is 2^64 - 1.
      {"regular, last at 2^64 - 2", le({{2, 4}, {2, 4}, {1, 1}, {0, 4}, {1, 4}, {U - 5, 8}, {4, 8}, {2, 8}, {1, 8}}),
       "regular 18446744073709551610:4:2:1"},
      {"regular, last at 2^64 - 1", le({{2, 4}, {2, 4}, {1, 1}, {0, 4}, {1, 4}, {U - 5, 8}, {4, 8}, {2, 8}, {2, 8}}),
       "past the largest extent"},
      {"regular, strides past 2^64", le({{2, 4}, {2, 4}, {1, 1}, {0, 4}, {1, 4}, {0, 8}, {U / 2 + 1, 8}, {3, 8}, {1, 8}}),
       "overflows"},
      {"unlimited from 2^64 - 1", le({{2, 4}, {2, 4}, {1, 1}, {0, 4}, {1, 4}, {U, 8}, {1, 8}, {U, 8}, {1, 8}}),
       "past the largest extent"},
      {"irregular block to 2^64 - 1", le({{2, 4}, {2, 4}, {0, 1}, {0, 4}, {1, 4}, {1, 8}, {5, 8}, {U, 8}}),
       "past the largest extent"},
  };
  for (const EncodedSelection& c : cases) {
    FileImage image(0);
    for (size_t i = 0; i < c.bytes.size(); ++i) image.put8(i, c.bytes[i]);
    // The image is longer than the limit given to decode, so the position returned in next must
    // come from the encoding itself and not from the end of the file.
    image.put8(c.bytes.size(), 0xAA);  // a byte beyond the selection's end
    std::string text;
    size_t next = 0;
    try {
      // On success next is the offset just after the selection. In a mapping object the virtual
      // selection directly follows the source selection, so an error of one byte here would garble
      // what comes after.
      text = H5Selection::decode(image.view(), 0, c.bytes.size(), next).text();
      EXPECT_EQ(next, c.bytes.size()) << c.name;
    } catch (const std::runtime_error& error) {
      text = error.what();
    }
    // One comparison serves both outcomes, because text holds either the decoded selection or the
    // error message. A case that fails where it should decode, or the reverse, shows up as a
    // missing part.
    EXPECT_NE(text.find(c.text), std::string::npos) << c.name << ": " << text;
  }
}

}  // namespace
