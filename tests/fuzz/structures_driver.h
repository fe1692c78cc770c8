#pragma once
// Reads a file image in place, without a file: the paths the plugin reads are
// resolved from the superblock and the object headers they reach are walked.
// Every failure is an exception the caller's layers handle; anything else (a
// crash, a read outside the image, a hang) is a fault.

#include <cstddef>
#include <cstdint>
#include <exception>

#include "hdf5/H5Superblock.h"

namespace structures {

constexpr const char* PATHS[] = {
    "/entry/instrument/detector/x_pixel_size",
    "/entry/instrument/detector/detectorSpecific/pixel_mask",
    "/entry/instrument/detector/detectorSpecific/nimages",
    "/entry/data/data_000001",
    "/entry/data/data",
};

// The number of paths that resolved to an object header in the image.
inline int read(const uint8_t* data, size_t size) {
  int resolved = 0;
  try {
    const H5Superblock superblock(H5Object(reinterpret_cast<const char*>(data), size, 0));
    for (const char* path : PATHS) {
      try {
        const ResolvedPath result = superblock.resolve(H5Path(path));
        if (result.externalLink) continue;
        const H5ObjectHeader& header = result.objectHeader;
        for (int i = 0; i < header.numberOfMessages(); ++i) {
          const H5HeaderMessage message = header.headerMessage(i);
          message.object.pointer(0, message.size);
        }
        ++resolved;
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return resolved;
}

}  // namespace structures
