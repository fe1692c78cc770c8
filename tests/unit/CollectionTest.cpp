// The header of an open collection, read from masters the HDF5 library wrote
// (scripts/make_fixture.py) and then changed where no writer would.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "data/Collection.h"
#include "data/H5File.h"
#include "support/checksums.h"
#include "support/fixtures.h"
#include "support/header_messages.h"

namespace {

std::string littleEndian(uint64_t value, size_t width) {
  std::string bytes;
  for (size_t i = 0; i < width; ++i) bytes += static_cast<char>(value >> (8 * i));
  return bytes;
}

// An NXmx master without a mask holding 2 frames of 12 x 16 pixels whose
// dataspace is made to announce frames of `rows` x `columns` pixels; no chunk
// holds them. Returns the copy's path.
std::string masterAnnouncing(uint64_t rows, uint64_t columns) {
  const fixture::Files files = fixture::make(
      "collection-nxmx-no-mask", {"--nxmx", "--no-mask", "--in-master", "--frames", "2", "--width", "16", "--height", "12"});
  const uint64_t frames = files.address("master.h5", "/entry/data/data");
  const size_t dataspace = headerMessage(H5File(files.master), frames, 1).object.offset();
  std::vector<char> bytes = files.bytes("master.h5");
  const size_t sizes = dataspace + (bytes[dataspace] == 1 ? 8 : 4);  // behind the version's fields
  const std::string extents = littleEndian(rows, 8) + littleEndian(columns, 8);
  std::copy(extents.begin(), extents.end(), bytes.begin() + static_cast<std::ptrdiff_t>(sizes + 8));
  fixture::resealObjectHeader(bytes.data(), bytes.size(), frames);
  const std::string copy = fixture::scratchDir("collection-announcing") + "/master.h5";
  std::ofstream(copy, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return copy;
}

}  // namespace

// Without a mask the frame's shape is all the master says of its size: the
// header takes it without making anything of that size, so a file of a few
// kilobytes announcing frames of 6.4 GB of mask values reads in a process
// limited to 1 GB of address space. (The sanitizers reserve far more address
// space than that for themselves.)
TEST(CollectionHeader, AMasterWithoutAMaskTakesNoMemoryForTheFramesItAnnounces) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit and a sanitizer's shadow memory do not go together";
#endif
  const std::string master = masterAnnouncing(40000, 40000);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
    setrlimit(RLIMIT_AS, &limit);
    int status = 3;
    try {
      Collection collection(master);
      const Collection::Header header = collection.readHeader();
      status = header.width == 40000 && header.height == 40000 && collection.mask() == nullptr ? 0 : 2;
    } catch (...) {
      status = 1;
    }
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the header failed, 2: another header or a mask";
}
