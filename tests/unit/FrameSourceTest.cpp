// The frame source on its own: a virtual dataset whose frames are not of the
// size the caller reads (the mask's) is refused before anything is written.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data/Dataset.h"
#include "data/FrameSource.h"
#include "data/H5File.h"
#include "data/VirtualFrames.h"
#include "support/fixtures.h"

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
    const FrameSource source(master, FrameSource::VIRTUAL, size.rows, size.columns, 2, opener, plan);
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
  const FrameSource source(master, FrameSource::VIRTUAL, 10, 12, 2, opener, plan);
  std::vector<char> out(10 * 12 * 2);
  BufferSink sink(out.data(), 2);
  source.read(master, 2, 1, sink);
  const std::vector<char> stored = files.bytes("frames.bin");
  EXPECT_EQ(out, std::vector<char>(stored.begin() + 240, stored.begin() + 480));
}

}  // namespace
