#pragma once
// Checksums written anew after a test changed bytes of a structure the HDF5
// writer made, so that the change, not the checksum, is what the reader meets.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "hdf5/JenkinsLookup3Checksum.h"

namespace fixture {

// The checksums of every block of the version-2 object header at `address`
// of the `size` bytes at `data`: the first block (signature "OHDR", version,
// flags, the optional fields, the block's size, its messages) and each
// continuation block ("OCHK", its messages) that a continuation message names.
// A version-1 header carries none and is left as it is.
inline void resealObjectHeader(char* data, size_t size, size_t address) {
  if (address + 6 > size || std::memcmp(data + address, "OHDR\x02", 5) != 0) return;
  auto read = [&](size_t at, size_t width) {
    if (at + width > size) throw std::runtime_error("object header reaches past the end of the file");
    uint64_t value = 0;
    std::memcpy(&value, data + at, width);
    return value;
  };
  auto seal = [&](size_t start, size_t length) {
    read(start + length, 4);
    const uint32_t checksum = H5_checksum_lookup3(data + start, length, 0);
    std::memcpy(data + start + length, &checksum, 4);
  };
  const uint8_t flags = static_cast<uint8_t>(data[address + 5]);
  const size_t optional = ((flags & 0x10) ? 4 : 0) + ((flags & 0x20) ? 16 : 0);
  const size_t width = size_t{1} << (flags & 0x03);
  const size_t prefix = (flags & 0x04) ? 6 : 4;
  struct Block {
    size_t start, messages, end;  // the block, its first message, the end of its messages
  };
  const size_t first = address + 6 + optional + width;
  std::vector<Block> blocks{{address, first, first + read(address + 6 + optional, width)}};
  for (size_t i = 0; i < blocks.size(); ++i) {
    for (size_t at = blocks[i].messages; at + prefix <= blocks[i].end;) {
      const size_t length = read(at + 1, 2);
      if (data[at] == 0x10 && read(at + prefix, 8) != UINT64_MAX) {
        const size_t block = read(at + prefix, 8);
        blocks.push_back({block, block + 4, block + read(at + prefix + 8, 8) - 4});
      }
      at += prefix + length;
    }
  }
  for (const Block& block : blocks) seal(block.start, block.end - block.start);
}

}  // namespace fixture
