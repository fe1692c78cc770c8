#include "hdf5/H5Superblock.h"

#include <stdexcept>
#include <string>

#include "hdf5/H5ObjectHeader.h"
#include "hdf5/H5SymbolTableEntry.h"
#include "path/PathResolverV0.h"
#include "path/PathResolverV2.h"

namespace {

// Consistency flags of a version-3 superblock: bit 0 the file is open for
// writing, bit 2 for single-writer/multiple-reader (SWMR) writing. A SWMR
// writer keeps every structure a reader may meet consistent on disk (it writes
// what a structure points to before the pointer), so its file is read; any
// other writer may leave metadata half-written, so that file is refused.
constexpr uint8_t OPEN_FOR_WRITING = 0x01;
constexpr uint8_t OPEN_FOR_SWMR_WRITING = 0x04;

}  // namespace

bool H5Superblock::openBySwmrWriter() const { return version() == 3 && (u8(11) & OPEN_FOR_SWMR_WRITING) != 0; }

ResolvedPath H5Superblock::resolve(const H5Path& path) const {
  const uint8_t v = version();
  if (v == 0) return resolveV0(path);
  if (v == 2 || v == 3) return resolveV2(path);
  throw std::runtime_error("superblock version " + std::to_string(v) + " not supported.");
}

ResolvedPath H5Superblock::resolveV0(const H5Path& path) const {
  return PathResolverV0(H5SymbolTableEntry(relative(56))).resolve(path);
}

ResolvedPath H5Superblock::resolveV2(const H5Path& path) const {
  if (version() == 3 && (u8(11) & OPEN_FOR_WRITING) != 0 && !openBySwmrWriter())
    throw std::runtime_error("file opened for write access");
  return PathResolverV2(H5ObjectHeader(at(u64(36)))).resolve(path);
}
