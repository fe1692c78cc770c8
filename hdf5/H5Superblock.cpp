#include "hdf5/H5Superblock.h"

#include <stdexcept>
#include <string>

#include "hdf5/H5Checksum.h"
#include "hdf5/H5ObjectHeader.h"
#include "hdf5/H5SymbolTableEntry.h"
#include "path/PathResolverV0.h"
#include "path/PathResolverV2.h"

namespace {

// Consistency flags of a version-3 superblock: bit 0 the file is open for
// writing, bit 2 for single-writer/multiple-reader access.
constexpr uint8_t OPEN_FOR_WRITING = 0x05;
// A version-2 or 3 superblock's checksum follows its 44 bytes of fields.
constexpr size_t SUPERBLOCK_V2_CHECKSUM = 44;

}  // namespace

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
  verifyChecksum(*this, SUPERBLOCK_V2_CHECKSUM, "superblock");
  if (version() == 3 && (u8(11) & OPEN_FOR_WRITING) != 0) throw std::runtime_error("file opened for write access");
  return PathResolverV2(H5ObjectHeader(at(u64(36)))).resolve(path);
}
