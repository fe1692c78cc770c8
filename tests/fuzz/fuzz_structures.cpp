// A file image read in place, without a file: the paths the plugin reads are
// resolved from the root group and the object headers they reach are walked.
// Faster than the entry points, and it reaches the structures of any file.

#include <cstdint>
#include <exception>

#include "hdf5/H5ObjectHeader.h"
#include "path/PathResolverV2.h"

namespace {

const char* const PATHS[] = {
    "/entry/instrument/detector/x_pixel_size",
    "/entry/instrument/detector/detectorSpecific/pixel_mask",
    "/entry/instrument/detector/detectorSpecific/nimages",
    "/entry/data/data_000001",
    "/entry/data/data",
};

// The root group's object header address in a version 2 or 3 superblock.
constexpr size_t ROOT_ADDRESS_V2 = 36;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const H5Object file(reinterpret_cast<const char*>(data), size, 0);
    const PathResolverV2 resolver{H5ObjectHeader(file.at(file.u64(ROOT_ADDRESS_V2)))};
    for (const char* path : PATHS) {
      try {
        const ResolvedPath resolved = resolver.resolve(H5Path(path));
        const H5ObjectHeader& header = resolved.objectHeader;
        for (int i = 0; i < header.numberOfMessages(); ++i) header.headerMessage(i).object.pointer(0, header.headerMessage(i).size);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
