// Datasets of files the HDF5 library wrote (scripts/make_fixture.py): every
// frame read through its chunk index and filter comes out as written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "data/ChunkIndex.h"
#include "data/Dataset.h"
#include "data/H5File.h"
#include "support/checksums.h"
#include "support/fixtures.h"
#include "support/header_messages.h"
#include "util/Errors.h"

namespace {

using Args = std::vector<std::string>;

size_t number(const fixture::Files& files, const std::string& key) { return std::stoul(files.value(key)); }

size_t frameSize(const fixture::Files& files) {
  return number(files, "width") * number(files, "height") * number(files, "bytes_per_pixel");
}

std::string framePath(size_t file) {
  char name[32];
  std::snprintf(name, sizeof name, "/entry/data/data_%06zu", file);
  return name;
}

// The frame datasets of the collection, in frame order, as the master file
// reaches them.
std::vector<std::string> frameDatasets(const fixture::Files& files) {
  const std::vector<std::string> dataFiles = files.values("data_file");
  if (dataFiles.empty()) return {"/entry/data/data"};
  std::vector<std::string> paths;
  for (size_t k = 1; k <= dataFiles.size(); ++k) paths.push_back(framePath(k));
  return paths;
}

// Reads every frame through the master file, one chunk each, and compares it
// with what the writer stored.
void expectEveryFrame(const fixture::Files& files) {
  const H5File master(files.master);
  const std::vector<char> expected = files.bytes("frames.bin");
  const size_t size = frameSize(files);
  size_t frame = 0;
  size_t wrong = 0;
  for (const std::string& path : frameDatasets(files)) {
    const Dataset dataset(master, path);
    ASSERT_EQ(dataset.dim().size(), 3u) << path;
    ASSERT_EQ(dataset.elementSize(), number(files, "bytes_per_pixel")) << path;
    ASSERT_EQ(dataset.chunkDataSize(), size) << path;
    std::vector<char> out(size);
    for (size_t t = 0; t < dataset.dim()[0]; ++t, ++frame) {
      ASSERT_LE((frame + 1) * size, expected.size());
      ASSERT_EQ(dataset.readSize({t, 0, 0}), size) << path << " frame " << t;
      dataset.read(out.data(), {t, 0, 0});
      if (!std::equal(out.begin(), out.end(), expected.begin() + static_cast<long>(frame * size)) && wrong++ < 5) {
        ADD_FAILURE() << path << " frame " << t << " differs from what was written";
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(frame * size, expected.size()) << "every frame was read";
}

// Every chunk index, with every filter the reader decodes, for 1, 2 and 4-byte
// pixels; five frames in data files of two.
using IndexFilterPixel = std::tuple<std::string, std::string, std::string>;

std::vector<IndexFilterPixel> indexFilterPixel() {
  std::vector<IndexFilterPixel> all;
  for (const char* index : {"btree1", "fixed", "extensible", "btree2", "single", "implicit"}) {
    for (const char* filter : {"none", "lz4", "bitshuffle"}) {
      if (std::string(index) == "implicit" && std::string(filter) != "none") continue;  // never filtered
      for (const char* pixel : {"u8", "u16", "u32"}) all.emplace_back(index, filter, pixel);
    }
  }
  return all;
}

class EveryChunkIndex : public testing::TestWithParam<IndexFilterPixel> {};

TEST_P(EveryChunkIndex, ReadsEveryFrameAsWritten) {
  const auto& [index, filter, pixel] = GetParam();
  const fixture::Files files = fixture::make("dataset-" + index + "-" + filter + "-" + pixel,
                                             {"--index", index, "--filter", filter, "--pixel", pixel});
  ASSERT_EQ(files.lookup("chunk_index", "data_000001.h5 /entry/data/data"), index);
  expectEveryFrame(files);
}

INSTANTIATE_TEST_SUITE_P(Dataset, EveryChunkIndex, testing::ValuesIn(indexFilterPixel()),
                         [](const testing::TestParamInfo<IndexFilterPixel>& test) {
                           return std::get<0>(test.param) + "_" + std::get<1>(test.param) + "_" +
                                  std::get<2>(test.param);
                         });

// Frame stacks of other shapes and files of other formats.
struct Collection {
  std::string name;
  Args args;
};

void PrintTo(const Collection& collection, std::ostream* out) { *out << collection.name; }

class FrameCollection : public testing::TestWithParam<Collection> {};

TEST_P(FrameCollection, ReadsEveryFrameAsWritten) {
  expectEveryFrame(fixture::make("dataset-" + GetParam().name, GetParam().args));
}

std::vector<Collection> collections() {
  std::vector<Collection> all{
      {"superblock0", {"--superblock", "0", "--filter", "bitshuffle", "--pixel", "i32"}},
      {"superblock2_dense", {"--superblock", "2", "--links", "dense", "--filter", "lz4"}},
      {"in_master", {"--in-master", "--filter", "bitshuffle", "--frames", "7"}},
      {"subdir", {"--external", "subdir", "--filter", "lz4"}},
      {"absolute", {"--external", "absolute"}},
      {"continued_headers", {"--continuation", "--filter", "bitshuffle"}},
      {"large_frames",
       {"--filter", "bitshuffle", "--pixel", "u32", "--width", "1030", "--height", "514", "--frames", "2"}},
  };
  // A paged fixed array: more chunks than one page of 1024 elements.
  for (const char* filter : {"none", "lz4"}) {
    all.push_back({std::string("fixed_paged_") + filter,
                   {"--index", "fixed", "--filter", filter, "--frames", "1100", "--frames-per-file", "1100", "--width",
                    "2", "--height", "2", "--pixel", "u8"}});
  }
  // Extensible arrays of every depth up to 70000 frames: the index block's
  // own elements, data blocks it names, and data blocks behind secondary blocks.
  for (const char* frames : {"1", "4", "5", "17", "100", "1000", "70000"}) {
    for (const char* filter : {"none", "lz4"}) {
      all.push_back({std::string("extensible_") + frames + "_" + filter,
                     {"--index", "extensible", "--filter", filter, "--frames", frames, "--frames-per-file", frames,
                      "--width", "2", "--height", "2", "--pixel", "u8"}});
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Dataset, FrameCollection, testing::ValuesIn(collections()),
                         [](const testing::TestParamInfo<Collection>& test) { return test.param.name; });

TEST(Dataset, FramesNeverWrittenAreNotFoundAndTheOthersRead) {
  for (const char* index : {"extensible", "fixed", "btree1", "btree2"}) {
    const fixture::Files files = fixture::make(std::string("dataset-unwritten-") + index,
                                               {"--index", index, "--filter", "lz4", "--frames", "6",
                                                "--frames-per-file", "6", "--unwritten-frames", "2,3,5"});
    const Dataset dataset(H5File(files.master), framePath(1));
    const std::vector<char> expected = files.bytes("frames.bin");
    const size_t size = frameSize(files);
    std::vector<char> out(size);
    for (size_t t = 0; t < 6; ++t) {
      if (t == 1 || t == 2 || t == 4) {
        EXPECT_THROW(dataset.read(out.data(), {t, 0, 0}), NotFound) << index << " frame " << t;
      } else {
        dataset.read(out.data(), {t, 0, 0});
        EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin() + static_cast<long>(t * size)))
            << index << " frame " << t;
      }
    }
  }
}

TEST(Dataset, ChunksOfSeveralFramesAreReadWholeFromTheirFirstFrame) {
  for (const char* index : {"extensible", "fixed", "btree1"}) {
    const fixture::Files files = fixture::make(
        std::string("dataset-chunks-of-3-") + index,
        {"--index", index, "--filter", "lz4", "--frames", "6", "--frames-per-file", "6", "--frames-per-chunk", "3"});
    const Dataset dataset(H5File(files.master), framePath(1));
    const std::vector<char> expected = files.bytes("frames.bin");
    ASSERT_EQ(dataset.chunkShape()[0], 3u);
    ASSERT_EQ(dataset.chunkDataSize(), 3 * frameSize(files));
    std::vector<char> out(dataset.chunkDataSize());
    dataset.read(out.data(), {3, 0, 0});
    EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin() + static_cast<long>(out.size())));
    EXPECT_THROW(dataset.read(out.data(), {1, 0, 0}), NotFound) << index << ": no chunk starts at frame 1";
    EXPECT_THROW(dataset.read(out.data(), {6, 0, 0}), NotFound) << index << ": past the last chunk";
  }
}

// With the layout flag that leaves partial edge chunks unfiltered, the last
// chunk of a stack of 5 frames in chunks of 2 holds its one frame raw, with a
// filter mask of 0; the chunks before it are compressed.
TEST(Dataset, PartialEdgeChunksOfALayoutThatLeavesThemUnfilteredAreReadRaw) {
  for (const Args& index : {Args{"--superblock", "0"}, Args{"--index", "fixed"}, Args{"--index", "extensible"},
                            Args{"--index", "btree2"}}) {
    for (const char* filter : {"lz4", "bitshuffle"}) {
      Args args = index;
      args.insert(args.end(), {"--filter", filter, "--frames", "5", "--frames-per-file", "5", "--frames-per-chunk", "2",
                               "--unfiltered-edge-chunks"});
      const fixture::Files files = fixture::make("dataset-edge-chunks-" + index.back() + "-" + filter, args);
      const Dataset dataset(H5File(files.master), framePath(1));
      EXPECT_TRUE(dataset.layout().edgeChunksUnfiltered());
      const std::vector<char> expected = files.bytes("frames.bin");
      std::vector<char> out(dataset.chunkDataSize());
      for (size_t first : {0, 2, 4}) {
        SCOPED_TRACE(files.dir + " chunk at frame " + std::to_string(first));
        const H5DataLayoutMsg::ConstDataPointer stored =
            ChunkIndex::open(dataset.layout(), dataset.elementSize(), dataset.maxDim())->chunk({first, 0, 0});
        EXPECT_EQ(stored.filterMask, 0u);
        EXPECT_EQ(stored.size == out.size(), first == 4) << "only the edge chunk is stored at its full size";
        ASSERT_EQ(dataset.readSize({first, 0, 0}), out.size());
        dataset.read(out.data(), {first, 0, 0});
        const size_t frames = first == 4 ? 1 : 2;
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(frames * frameSize(files)),
                               expected.begin() + static_cast<long>(first * frameSize(files))));
      }
    }
  }
}

TEST(Dataset, ContiguousFrameStacksAreReadWhole) {
  const fixture::Files files = fixture::make("dataset-contiguous", {"--contiguous", "--frames", "4"});
  const std::vector<char> expected = files.bytes("frames.bin");
  const Dataset dataset(H5File(files.master), framePath(2));
  EXPECT_FALSE(dataset.isChunked());
  ASSERT_EQ(dataset.chunkDataSize(), 2 * frameSize(files));
  std::vector<char> out(dataset.chunkDataSize());
  dataset.read(out.data(), {1, 0, 0});  // the offset does not matter
  EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin() + static_cast<long>(out.size())));
}

const char* const DETECTOR = "/entry/instrument/detector/";
const char* const MASK = "/entry/instrument/detector/detectorSpecific/pixel_mask";

TEST(Dataset, MetadataIsReadWholeWhetherContiguousOrCompact) {
  for (const int layoutClass : {1, 0}) {
    Args args{"--nimages", "5", "--nimages-type", "u8", "--pixel-size-type", "f8"};
    if (layoutClass == 0) args.push_back("--compact-metadata");
    const fixture::Files files = fixture::make("dataset-metadata-" + std::to_string(layoutClass), args);
    const H5File master(files.master);
    for (const std::string& path : {std::string(DETECTOR) + "detectorSpecific/nimages", std::string(MASK)}) {
      ASSERT_EQ(headerMessage(master, files.address("master.h5", path), 8).object.u8(1), layoutClass) << path;
    }

    const Dataset nimages(master, std::string(DETECTOR) + "detectorSpecific/nimages");
    EXPECT_TRUE(nimages.dim().empty());
    EXPECT_EQ(nimages.elementSize(), 8u);
    EXPECT_EQ(nimages.dataTypeId(), 0);
    EXPECT_FALSE(nimages.isSigned());
    uint64_t count = 0;
    nimages.read(&count, {});
    EXPECT_EQ(count, 5u);

    const Dataset pixelSize(master, std::string(DETECTOR) + "x_pixel_size");
    EXPECT_EQ(pixelSize.dataTypeId(), 1);
    EXPECT_TRUE(pixelSize.isSigned());
    double size = 0;
    pixelSize.read(&size, {});
    EXPECT_EQ(size, 7.5e-05);

    const Dataset mask(master, MASK);
    EXPECT_EQ(mask.dim(), (std::vector<size_t>{number(files, "height"), number(files, "width")}));
    const std::vector<char> expected = files.bytes("mask.bin");
    ASSERT_EQ(mask.chunkDataSize(), expected.size());
    std::vector<char> out(expected.size());
    mask.read(out.data(), {});
    EXPECT_EQ(out, expected) << "layout class " << layoutClass;
  }
}

TEST(Dataset, AChunkedMaskIsReadChunkByChunk) {
  // One chunk for the whole mask, as a current-format master stores it, and
  // chunks of 4 rows (10 rows: the last chunk reaches past the mask).
  for (const char* rows : {"", "4"}) {
    Args args{"--mask", "u16", "--mask-chunked"};
    if (*rows) args.push_back(rows);
    const fixture::Files files = fixture::make(std::string("dataset-chunked-mask-") + rows, args);
    const Dataset mask(H5File(files.master), MASK);
    ASSERT_TRUE(mask.isChunked());
    const size_t width = number(files, "width");
    const size_t height = number(files, "height");
    const size_t chunkRows = mask.chunkShape()[0];
    ASSERT_EQ(mask.chunkDataSize(), chunkRows * width * 2);
    std::vector<char> whole;
    for (size_t row = 0; row < height; row += chunkRows) {
      std::vector<char> chunk(mask.chunkDataSize());
      mask.read(chunk.data(), {row});
      whole.insert(whole.end(), chunk.begin(), chunk.end());
    }
    whole.resize(height * width * 2);
    EXPECT_EQ(whole, files.bytes("mask.bin")) << "chunks of " << chunkRows << " rows";
  }
}

// The lines a call writes to standard error (none: the layers below the
// entry points write nothing), and the read error it throws, which must be
// marked as the end of a path's resolution.
template <typename Call>
std::pair<std::string, std::string> resolveFailure(Call call) {
  testing::internal::CaptureStderr();
  std::string message = "no exception";
  try {
    call();
  } catch (const ReadError& error) {
    message = error.inPathResolution ? error.what() : std::string("not in path resolution: ") + error.what();
  } catch (const std::exception& error) {
    message = std::string("not a read error: ") + error.what();
  }
  return {testing::internal::GetCapturedStderr(), message};
}

TEST(Dataset, AMissingDataFileFailsLikeAMissingDataset) {
  const fixture::Files files = fixture::make("dataset-missing-file", {"--frames", "6", "--missing-data-file", "2"});
  const H5File master(files.master);
  const auto [lines, message] = resolveFailure([&] { Dataset(master, framePath(2)); });
  EXPECT_EQ(lines, "");
  EXPECT_EQ(message, "Cannot open file");
  try {
    Dataset(master, framePath(2));
  } catch (const FileNotOpened& error) {
    EXPECT_EQ(error.errorNumber, ENOENT);
  }
  EXPECT_NO_THROW(Dataset(master, framePath(3)));
  // Not absent from the master, which links to it: the quiet lookup throws too.
  EXPECT_THROW(Dataset::find(master, framePath(2)), FileNotOpened);
}

TEST(Dataset, APathThatDoesNotExistIsNotFoundAndFindFindsNothing) {
  const fixture::Files files = fixture::make("dataset-default", {});
  const H5File master(files.master);
  const auto [lines, message] = resolveFailure([&] { Dataset(master, "/entry/data/nothing"); });
  EXPECT_EQ(lines, "");
  EXPECT_EQ(message, "could not find nothing");
  EXPECT_THROW(Dataset(master, "/entry/data/nothing"), NotFound);
  EXPECT_FALSE(Dataset::find(master, "/entry/data/nothing"));
  EXPECT_FALSE(Dataset::find(master, "/entry/nowhere/nothing"));
  const std::optional<Dataset> found = Dataset::find(master, framePath(1));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dim().size(), 3u);
}

TEST(Dataset, ACycleOfExternalLinksEnds) {
  // A file whose link leads back into itself.
  const std::string dir = fixture::scratchDir("dataset-link-cycle");
  const std::string script =
      "import h5py\n"
      "with h5py.File('" +
      dir +
      "/loop.h5', 'w', libver='latest') as f:\n"
      "    f['next'] = h5py.ExternalLink('loop.h5', '/next')\n";
  ASSERT_EQ(std::system(("/usr/bin/python3 -c \"" + script + "\"").c_str()), 0);
  const auto [lines, message] = resolveFailure([&] { Dataset(H5File(dir + "/loop.h5"), "/next"); });
  EXPECT_EQ(message, "more than 16 external links in a row");
  EXPECT_EQ(lines, "");
}

// A copy of data file 1 of `files` in a scratch folder, with each patch's
// bytes written at its offset and the checksum of the frame dataset's header
// written anew; its frame dataset is /entry/data/data.
using Patch = std::pair<size_t, std::string>;
std::string patchedDataFile(const fixture::Files& files, const std::string& name, const std::vector<Patch>& patches) {
  const std::string copy = fixture::scratchDir(name) + "/data_000001.h5";
  std::vector<char> data = files.bytes("data_000001.h5");
  for (const auto& [offset, bytes] : patches) {
    std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  fixture::resealObjectHeader(data.data(), data.size(), files.address("data_000001.h5", framePath(1)));
  std::ofstream(copy, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  return copy;
}
std::string patchedDataFile(const fixture::Files& files, const std::string& name, size_t offset,
                            const std::string& bytes) {
  return patchedDataFile(files, name, {{offset, bytes}});
}

std::string littleEndian(uint64_t value, size_t width) {
  std::string bytes;
  for (size_t i = 0; i < width; ++i) bytes += static_cast<char>(value >> (8 * i));
  return bytes;
}

// Where the frame dataset's message of `type` lies in data file 1.
size_t messageOffset(const fixture::Files& files, uint16_t type) {
  const H5File file(files.dir + "/data_000001.h5");
  return headerMessage(file, files.address("data_000001.h5", framePath(1)), type).object.offset();
}

std::string readFailure(const std::string& file, const std::string& path) {
  const Dataset dataset(H5File(file), path);
  std::vector<char> out(dataset.chunkDataSize());
  try {
    dataset.read(out.data(), {0, 0, 0});
  } catch (const NotFound& error) {
    return std::string("NotFound: ") + error.what();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no failure";
}

// A filter the reader does not decode: the dataset opens and says why its
// reads fail, and each read fails so, as Unsupported.
TEST(Dataset, RefusesChunksOfAFilterItCannotDecode) {
  const fixture::Files lzf = fixture::make("dataset-lzf", {"--filter", "lzf"});
  const Dataset dataset(H5File(lzf.master), framePath(1));
  EXPECT_EQ(dataset.filterProblem(), "filter 32000 (lzf) not supported");
  std::vector<char> out(dataset.chunkDataSize());
  EXPECT_THROW(dataset.read(out.data(), {0, 0, 0}), Unsupported);
  EXPECT_EQ(readFailure(lzf.master, framePath(1)), "filter 32000 (lzf) not supported");
}

// A chunk index of a type the format does not define: the dataset opens (its
// shape and filter can be told), and every read of it fails.
TEST(Dataset, AChunkIndexOfAnUnknownTypeFailsEachRead) {
  const fixture::Files files = fixture::make("dataset-extensible-lz4", {"--index", "extensible", "--filter", "lz4"});
  const size_t layout = messageOffset(files, 8);
  const std::vector<char> bytes = files.bytes("data_000001.h5");
  ASSERT_EQ(bytes[layout], 4);
  const size_t type = layout + 5 + static_cast<size_t>(bytes[layout + 3] * bytes[layout + 4]);
  ASSERT_EQ(bytes[type], 4);
  const std::string copy = patchedDataFile(files, "dataset-index-type-6", type, std::string(1, '\x06'));
  const Dataset dataset(H5File(copy), "/entry/data/data");
  EXPECT_EQ(dataset.dim().size(), 3u);
  EXPECT_EQ(dataset.filters().size(), 1u);
  EXPECT_EQ(readFailure(copy, "/entry/data/data"), "chunk indexing type 6 not supported.");
  EXPECT_THROW(dataset.readSize({1, 0, 0}), std::runtime_error);
}

// The first chunk of a data file announcing 2^40 + 240 decoded bytes in the
// big-endian header both filters share: no LZ4 block decodes to more than 255
// times its size, so the claim is refused before a caller makes room for it.
TEST(Dataset, AChunkAnnouncingMoreThanItsBytesCanDecodeToIsRefused) {
  // The chunk's header: 12 x 10 pixels of 2 bytes, then the block size (the
  // whole chunk for LZ4, 8 KiB for bitshuffle), big-endian; the block size
  // keeps a checksum of the metadata from passing for it.
  const std::pair<const char*, std::string> blockSizes[] = {{"lz4", std::string("\0\0\0\xF0", 4)},
                                                            {"bitshuffle", std::string("\0\0\x20\0", 4)}};
  for (const auto& [filter, blockSize] : blockSizes) {
    const fixture::Files files = fixture::make(std::string("dataset-") + filter, {"--filter", filter});
    const std::vector<char> bytes = files.bytes("data_000001.h5");
    const std::string frameSizeBigEndian = std::string(7, '\0') + '\xF0' + blockSize;
    const auto at = std::search(bytes.begin(), bytes.end(), frameSizeBigEndian.begin(), frameSizeBigEndian.end());
    ASSERT_NE(at, bytes.end());
    const std::string copy = patchedDataFile(files, std::string("dataset-announcing-") + filter,
                                             static_cast<size_t>(at - bytes.begin()), std::string("\0\0\1", 3));
    const Dataset dataset(H5File(copy), "/entry/data/data");
    const std::string expected = "compressed chunk of ";
    try {
      dataset.readSize({0, 0, 0});
      ADD_FAILURE() << filter << ": the size was taken";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()).rfind(expected, 0), 0u) << error.what();
      EXPECT_NE(std::string(error.what()).find(" cannot decode to 1099511628016 bytes"), std::string::npos)
          << error.what();
    }
    EXPECT_EQ(readFailure(copy, "/entry/data/data").rfind(expected, 0), 0u) << filter;
  }
}

// A contiguous frame stack of no frames, its stored size 0: its read delivers
// nothing, into a buffer that may not exist (the sanitizer build checks that
// no null pointer reaches memcpy).
TEST(Dataset, AReadOfNothingNeedsNoBuffer) {
  const fixture::Files files = fixture::make("dataset-contiguous", {"--contiguous", "--frames", "4"});
  const size_t dataspace = messageOffset(files, 1);
  const std::vector<char> bytes = files.bytes("data_000001.h5");
  const size_t sizes = bytes[dataspace] == 1 ? 8 : 4;  // behind the version's fields
  const std::string copy = patchedDataFile(
      files, "dataset-no-frames", {{dataspace + sizes, littleEndian(0, 8)}, {messageOffset(files, 8) + 10, littleEndian(0, 8)}});
  const Dataset dataset(H5File(copy), "/entry/data/data");
  ASSERT_EQ(dataset.chunkDataSize(), 0u);
  EXPECT_EQ(dataset.readSize({}), 0u);
  dataset.read(nullptr, {});
}

TEST(Dataset, RefusesBitshufflePipelinesWithoutElementSizeOrOfAnUnknownCompressionOrAnotherElementSize) {
  // The bitshuffle entry of the version-2 filter pipeline message: id,
  // name length, flags, number of client data values, name, the values
  // (version, version, element size, block size, compression 2 = LZ4).
  const fixture::Files files = fixture::make("dataset-bitshuffle", {"--filter", "bitshuffle"});
  const size_t entry = messageOffset(files, 11) + 2;
  const H5File original(files.dir + "/data_000001.h5");
  const H5Object filter(original.reader(), 0, entry);
  ASSERT_EQ(filter.u16(0), 32008);
  ASSERT_EQ(filter.u16(6), 5);
  const size_t values = entry + 8 + filter.u16(2);
  EXPECT_EQ(
      readFailure(patchedDataFile(files, "bitshuffle-2-values", entry + 6, littleEndian(2, 2)), "/entry/data/data"),
      "bitshuffle filter with 2 client data values: the element size is missing");
  EXPECT_EQ(readFailure(patchedDataFile(files, "bitshuffle-compression-1", values + 16, littleEndian(1, 4)),
                        "/entry/data/data"),
            "bitshuffle filter with compression 1 not supported");
  // Elements of 1 byte in a dataset of 2-byte pixels: a frame decoded into
  // host pixels would take twice as many pixels as the frame has.
  EXPECT_EQ(readFailure(patchedDataFile(files, "bitshuffle-1-byte-elements", values + 8, littleEndian(1, 4)),
                        "/entry/data/data"),
            "bitshuffle filter with elements of 1 bytes in a dataset of 2-byte elements");
}

// The version-1 B-tree leaf of a frame dataset of two frames in data file 1:
// entries of a stored size (4), a filter mask (4), the offset (4 x 8) and the
// chunk address, 48 bytes from the node's 24th byte on.
constexpr size_t LEAF_ENTRY = 24;
constexpr size_t ENTRY_SIZE = 48;
constexpr size_t CHUNK_ADDRESS = 40;

uint64_t chunkLeaf(const fixture::Files& files) {
  const H5File file(files.dir + "/data_000001.h5");
  return headerMessage(file, files.address("data_000001.h5", framePath(1)), 8).object.u64(3);
}

TEST(Dataset, RefusesChunksOfAnotherSizeThanTheChunkShapeGives) {
  // Frames of 12 x 10 two-byte pixels: 240 bytes.
  const fixture::Files plain = fixture::make("dataset-btree1-none", {"--index", "btree1"});
  EXPECT_EQ(readFailure(patchedDataFile(plain, "stored-size-100", chunkLeaf(plain) + LEAF_ENTRY, littleEndian(100, 4)),
                        "/entry/data/data"),
            "cannot read 240 bytes from a dataset of size 100");

  const fixture::Files lz4 = fixture::make("dataset-btree1-lz4", {"--index", "btree1", "--filter", "lz4"});
  const H5File lz4File(lz4.dir + "/data_000001.h5");
  const uint64_t chunk =
      H5Object(lz4File.reader(), 0, chunkLeaf(lz4)).u64(LEAF_ENTRY + CHUNK_ADDRESS);
  std::string decodedSize = littleEndian(241, 8);
  std::reverse(decodedSize.begin(), decodedSize.end());  // the LZ4 header is big-endian
  EXPECT_EQ(readFailure(patchedDataFile(lz4, "decoded-size-241", chunk, decodedSize), "/entry/data/data"),
            "chunk decodes to 241 bytes, 240 bytes expected");
}

// A chunk's filter mask speaks for that chunk alone: with bit 0 set its bytes
// are the chunk as it is and must hold all of it, so a compressed chunk marked
// so is refused rather than copied; bits of filters the pipeline does not
// have change nothing.
TEST(Dataset, AChunkWhoseFilterMaskSkipsTheFilterIsReadAsItIs) {
  const fixture::Files lz4 = fixture::make("dataset-btree1-lz4", {"--index", "btree1", "--filter", "lz4"});
  const H5File lz4File(lz4.dir + "/data_000001.h5");
  const uint64_t stored = H5Object(lz4File.reader(), 0, chunkLeaf(lz4)).u32(LEAF_ENTRY);
  const size_t mask = chunkLeaf(lz4) + LEAF_ENTRY + 4;
  EXPECT_EQ(readFailure(patchedDataFile(lz4, "mask-1", mask, littleEndian(1, 4)), "/entry/data/data"),
            "cannot read 240 bytes from a dataset of size " + std::to_string(stored));

  const Dataset others(H5File(patchedDataFile(lz4, "mask-others", mask, littleEndian(0xFFFFFFFE, 4))),
                       "/entry/data/data");
  std::vector<char> out(others.chunkDataSize());
  others.read(out.data(), {0, 0, 0});
  const std::vector<char> expected = lz4.bytes("frames.bin");
  EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin()));
}

TEST(Dataset, AChunkReachingPastTheEndOfTheFileIsOutsideIt) {
  // As in a file cut off while it was written: the second frame's chunk
  // would end past the end of the file.
  const fixture::Files files = fixture::make("dataset-btree1-lz4", {"--index", "btree1", "--filter", "lz4"});
  const size_t fileSize = std::filesystem::file_size(files.dir + "/data_000001.h5");
  const std::string copy =
      patchedDataFile(files, "chunk-past-the-end", chunkLeaf(files) + LEAF_ENTRY + ENTRY_SIZE + CHUNK_ADDRESS,
                      littleEndian(fileSize - 10, 8));
  const Dataset dataset(H5File(copy), "/entry/data/data");
  std::vector<char> out(dataset.chunkDataSize());
  EXPECT_NO_THROW(dataset.read(out.data(), {0, 0, 0}));
  try {
    dataset.read(out.data(), {1, 0, 0});
    FAIL() << "a chunk past the end of the file was read";
  } catch (const OutsideFile& error) {
    EXPECT_STREQ(error.what(), "read outside of file");
  }
}

TEST(Dataset, AGroupOpensButHasNoData) {
  const fixture::Files files = fixture::make("dataset-default", {});
  const Dataset group(H5File(files.master), "/entry/instrument");
  EXPECT_TRUE(group.dim().empty());
  EXPECT_EQ(group.elementSize(), 0u);
  EXPECT_EQ(group.dataTypeId(), -1);
  EXPECT_FALSE(group.isSigned());
  char out[8];
  try {
    group.read(out, {});
    FAIL() << "a group was read";
  } catch (const NotFound&) {
    FAIL() << "a group's missing data must not look like a missing chunk";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "dataset has no data layout");
  }
}

}  // namespace
