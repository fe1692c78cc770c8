/*
 * Fetches a structure's bytes and its stored sum from the view, hashes the bytes and hands both
 * sums to compare, which alone decides and throws. Only on a mismatch does compare read the
 * superblock, to record in the exception whether a writer has the file open.
 */
#include "hdf5/H5Checksum.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "hdf5/H5Superblock.h"
#include "hdf5/JenkinsLookup3Checksum.h"
#include "util/Errors.h"

namespace {

void compare(uint32_t computed, uint32_t stored, const H5Object& structure, const char* name) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  (void)computed;
  (void)stored;
  (void)structure;
  (void)name;
#else
  if (computed != stored) {
    H5ChecksumMismatch mismatch(std::string("checksum mismatch in ") + name + " at address " +
                                std::to_string(structure.offset()));
    // Views start at the superblock (behind any user block).
    mismatch.inFileOpenBySwmrWriter = H5Superblock(structure.at(0)).openBySwmrWriter();
    mismatch.file = structure.reader()->path();
    throw mismatch;
  }
#endif
}

}  // namespace

void verifyChecksum(const H5Object& structure, size_t length, const char* name) {
  const char* bytes = structure.pointer(0, length);
  const uint32_t stored = structure.u32(length);
  compare(H5_checksum_lookup3(bytes, length, 0), stored, structure, name);
}

void verifyChecksumOverBlock(const H5Object& structure, size_t length, size_t checksumAt, const char* name) {
  // The first test keeps the unsigned subtraction in the second from wrapping. With length 20, a
  // checksumAt of 16 passes and 17 throws.
  if (checksumAt > length || length - checksumAt < 4) {
    throw Damaged(std::string(name) + " too short for its checksum");
  }
  const char* bytes = structure.pointer(0, length);
  const uint32_t stored = structure.u32(checksumAt);
  // The hash needs the checksum field as zeros, so it is cleared in a copy and the view's bytes
  // stay as they are.
  std::vector<char> copy(bytes, bytes + length);
  std::memset(copy.data() + checksumAt, 0, 4);
  compare(H5_checksum_lookup3(copy.data(), length, 0), stored, structure, name);
}
