#include "hdf5/H5Superblock.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "hdf5/H5Checksum.h"
#include "hdf5/H5SymbolTableEntry.h"
#include "util/Errors.h"

namespace {

constexpr char SIGNATURE[] = "\x89HDF\r\n\x1a\n";
constexpr size_t SIGNATURE_SIZE = sizeof SIGNATURE - 1;
// The first place after the start of the file where a superblock may lie;
// the others are its doublings.
constexpr size_t SMALLEST_USER_BLOCK = 512;

// Consistency flags of a version-3 superblock: bit 0 the file is open for
// writing, bit 2 for single-writer/multiple-reader (SWMR) writing. A SWMR
// writer keeps every structure a reader may meet consistent on disk (it writes
// what a structure points to before the pointer), so its file is read; any
// other writer may leave metadata half-written, so that file is refused.
constexpr uint8_t OPEN_FOR_WRITING = 0x01;
constexpr uint8_t OPEN_FOR_SWMR_WRITING = 0x04;
// A version-2 or 3 superblock's checksum follows its 44 bytes of fields.
constexpr size_t SUPERBLOCK_V2_CHECKSUM = 44;

}  // namespace

bool H5Superblock::openBySwmrWriter() const { return version() == 3 && (u8(11) & OPEN_FOR_SWMR_WRITING) != 0; }

H5Superblock H5Superblock::find(const FileReader& reader) {
  const uint64_t fileSize = reader.size();
  for (uint64_t start = 0; fileSize >= SIGNATURE_SIZE && start <= fileSize - SIGNATURE_SIZE;
       start = start == 0 ? SMALLEST_USER_BLOCK : 2 * start) {
    char signature[SIGNATURE_SIZE];
    reader.read(start, SIGNATURE_SIZE, signature);
    if (std::memcmp(signature, SIGNATURE, SIGNATURE_SIZE) == 0) return H5Superblock(H5Object(reader, start, 0));
  }
  throw Damaged("not an HDF5 file");
}

H5ObjectHeader H5Superblock::rootGroup() const {
  const uint8_t v = version();
  if (v == 0) return H5SymbolTableEntry(relative(56)).objectHeader();
  if (v != 2 && v != 3) throw Unsupported("superblock version " + std::to_string(v) + " not supported.");
  verifyChecksum(*this, SUPERBLOCK_V2_CHECKSUM, "superblock");
  if (v == 3 && (u8(11) & OPEN_FOR_WRITING) != 0 && !openBySwmrWriter()) {
    throw Damaged("file opened for write access");
  }
  return H5ObjectHeader(at(u64(36)));
}
