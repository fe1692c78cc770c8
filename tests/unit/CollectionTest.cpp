// The header of an open collection, read from masters the HDF5 library wrote
// (scripts/make_fixture.py) and then changed where no writer would.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "data/Collection.h"
#include "data/H5File.h"
#include "plugin/host_lines.h"
#include "support/checksums.h"
#include "support/fixtures.h"
#include "support/header_messages.h"

namespace {

std::string littleEndian(uint64_t value, size_t width) {
  std::string bytes;
  for (size_t i = 0; i < width; ++i) bytes += static_cast<char>(value >> (8 * i));
  return bytes;
}

// A copy of the master of `files` whose dataset at `path` (its last two
// extents) is made to announce `rows` x `columns` elements; no chunk holds
// them. Returns the copy's path.
std::string announcing(const fixture::Files& files, const std::string& path, uint64_t rows, uint64_t columns) {
  const uint64_t dataset = files.address("master.h5", path);
  const size_t dataspace = headerMessage(H5File(files.master), dataset, 1).object.offset();
  std::vector<char> bytes = files.bytes("master.h5");
  const size_t rank = static_cast<unsigned char>(bytes[dataspace + 1]);
  const size_t sizes = dataspace + (bytes[dataspace] == 1 ? 8 : 4);  // behind the version's fields
  const std::string extents = littleEndian(rows, 8) + littleEndian(columns, 8);
  std::copy(extents.begin(), extents.end(), bytes.begin() + static_cast<std::ptrdiff_t>(sizes + 8 * (rank - 2)));
  fixture::resealObjectHeader(bytes.data(), bytes.size(), dataset);
  const std::string copy = fixture::scratchDir("collection-announcing") + "/master.h5";
  std::ofstream(copy, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return copy;
}

// An NXmx master without a mask holding 2 frames of 12 x 16 pixels whose
// dataspace is made to announce frames of `rows` x `columns` pixels.
std::string masterAnnouncing(uint64_t rows, uint64_t columns) {
  const fixture::Files files = fixture::make(
      "collection-nxmx-no-mask", {"--nxmx", "--no-mask", "--in-master", "--frames", "2", "--width", "16", "--height", "12"});
  return announcing(files, "/entry/data/data", rows, columns);
}

// Runs `scenario` in a child process limited to 1 GB of address space; its
// result is the child's exit status.
int inLimitedChild(const std::function<int()>& scenario) {
  const pid_t child = fork();
  if (child == -1) return -1;
  if (child == 0) {
    const rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
    setrlimit(RLIMIT_AS, &limit);
    int status = 3;
    try {
      status = scenario();
    } catch (...) {
      status = 1;
    }
    _exit(status);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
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
  const int status = inLimitedChild([&] {
    Collection collection(master);
    const Collection::Header header = collection.readHeader();
    return header.width == 40000 && header.height == 40000 && collection.mask() == nullptr ? 0 : 2;
  });
  EXPECT_EQ(status, 0) << "1: the header failed, 2: another header or a mask";
}

// A mask is read whole, for the header: one of more pixels than the bound is
// refused before anything of its size is made, with a line that names the
// bound, in a process limited to 1 GB of address space.
TEST(CollectionHeader, AMaskOfMorePixelsThanTheBoundIsRefusedWithALineNamingIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit and a sanitizer's shadow memory do not go together";
#endif
  const fixture::Files files = fixture::make("collection-mask", {"--frames", "2", "--width", "16", "--height", "12"});
  const std::string master = announcing(files, "/entry/instrument/detector/detectorSpecific/pixel_mask", 20000, 20000);
  const int status = inLimitedChild([&] {
    Collection collection(master);
    try {
      collection.readHeader();
    } catch (const CollectionError& error) {
      const std::string expected = "TARVIC ERROR: CANNOT READ PIXEL MASK FROM " + master +
                                   ": a mask of 20000 x 20000 pixels, more than the " +
                                   std::to_string(Collection::MAX_MASK_PIXELS) + " pixels the plugin reads";
      return hostLine(error) == expected ? 0 : 2;
    }
    return 4;
  });
  EXPECT_EQ(status, 0) << "1: another failure, 2: another line, 4: no failure";
}
