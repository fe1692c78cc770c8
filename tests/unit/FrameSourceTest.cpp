// The frame source on its own: a virtual dataset whose frames are not of the
// size the caller reads (the mask's) is refused before anything is written;
// a frame dataset that a single-writer/multiple-reader writer has open is
// read as it is now, though the writer rewrites it in place at the same size.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/DataFileCache.h"
#include "data/Dataset.h"
#include "data/FrameSource.h"
#include "data/H5File.h"
#include "data/VirtualFrames.h"
#include "hdf5/H5Superblock.h"
#include "path/H5Path.h"
#include "path/PathResolver.h"
#include "support/checksums.h"
#include "support/fixtures.h"
#include "support/live_writer.h"
#include "util/Errors.h"

namespace {

TEST(FrameSource, VirtualFramesOfAnotherSizeThanTheReadsAreRefused) {
  const fixture::Files files = fixture::make("frame-source-vds", {"--nxmx", "--vds", "data-files", "--frames", "2"});
  const H5File master(files.master);
  const Dataset frames(master, "/entry/data/data");
  const auto plan = std::make_shared<const VirtualFrames>(frames);
  FileOpener opener;
  struct Size {
    size_t rows, columns;
  };
  for (const Size& size : {Size{10, 11}, Size{9, 12}, Size{10, 13}}) {
    const FrameSource source(FrameSource::VIRTUAL, size.rows, size.columns, frames.elementType(), opener, plan);
    std::vector<char> out(size.rows * size.columns * 2 + 64, 'x');
    BufferSink sink(out.data(), 2);
    try {
      source.read(master, 2, 0, sink);
      ADD_FAILURE() << "read " << size.rows << " x " << size.columns;
    } catch (const FrameSource::Unfit& unfit) {
      EXPECT_EQ(std::string(unfit.what()), "/entry/data/data has frames of 10 x 12 pixels, not the mask's " +
                                               std::to_string(size.rows) + " x " + std::to_string(size.columns));
    }
    EXPECT_EQ(out, std::vector<char>(out.size(), 'x'));
  }
  // Of the right size, the frame is the one h5py reads.
  const FrameSource source(FrameSource::VIRTUAL, 10, 12, frames.elementType(), opener, plan);
  std::vector<char> out(10 * 12 * 2);
  BufferSink sink(out.data(), 2);
  source.read(master, 2, 1, sink);
  const std::vector<char> stored = files.bytes("frames.bin");
  EXPECT_EQ(out, std::vector<char>(stored.begin() + 240, stored.begin() + 480));
}

// Writes the first dimension of the frame dataset of the data file at `path`
// in place, the object header's checksum with it: the file keeps its size.
void rewriteFrameCount(const std::string& path, uint64_t frames) {
  std::vector<char> bytes;
  size_t header = 0, count = 0;
  {
    const H5File file(path);
    bytes.resize(file.fileSize());
    file.reader().read(0, bytes.size(), bytes.data());
    const H5ObjectHeader dataset = PathResolver(H5Superblock::find(file.reader()))
                                       .resolve(H5Path("/entry/data/data"))
                                       .objectHeader;
    header = dataset.offset();
    for (int i = 0; i < dataset.numberOfMessages(); ++i) {
      const H5HeaderMessage message = dataset.headerMessage(i);
      if (message.type == 1) count = message.object.offset() + (message.object.u8(0) == 1 ? 8 : 4);
    }
  }
  if (count == 0) throw std::runtime_error("no dataspace message in " + path);
  std::memcpy(bytes.data() + count, &frames, 8);
  fixture::resealObjectHeader(bytes.data(), bytes.size(), header);
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

TEST(FrameSource, ADatasetItsWriterStillHasOpenIsReadAsItIsNowThoughItKeepsItsSize) {
  // Four frames of the first data file written and flushed, the writer waiting.
  fixture::LiveWriter writer("frame-source-swmr", {"--frames", "6", "--frames-per-file", "5"}, 4);
  fixture::Files files = writer.files();
  files.dir = fixture::scratchDir("frame-source-swmr-copy");
  files.master = files.dir + "/master.h5";
  for (const auto& entry : std::filesystem::directory_iterator(writer.files().dir)) {
    std::filesystem::copy_file(entry.path(), files.dir + "/" + entry.path().filename().string());
  }
  const std::string data = files.dir + "/data_000001.h5";
  const H5File master(files.master);
  DataFileCache kept;
  const Dataset first(master, "/entry/data/data_000001", kept);
  const std::vector<size_t> extents = first.dim();
  ASSERT_EQ(extents.size(), 3u);
  const size_t frameBytes = extents[1] * extents[2] * 2;
  const std::vector<char> stored = files.bytes("frames.bin");
  const FrameSource source(FrameSource::DATA_FILES, extents[1], extents[2], first.elementType(), kept);
  auto read = [&](size_t frame) {
    std::vector<char> out(frameBytes);
    BufferSink sink(out.data(), 2);
    source.read(master, 5, frame, sink);
    return out;
  };
  for (size_t frame = 0; frame < 4; ++frame) read(frame);

  // The extent of three frames, then of four again, each written over the last.
  rewriteFrameCount(data, 3);
  EXPECT_THROW(read(3), NotFound);
  rewriteFrameCount(data, 4);
  EXPECT_EQ(read(3), std::vector<char>(stored.begin() + static_cast<long>(3 * frameBytes),
                                       stored.begin() + static_cast<long>(4 * frameBytes)));
}

}  // namespace
