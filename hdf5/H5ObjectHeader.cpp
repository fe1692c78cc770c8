#include "hdf5/H5ObjectHeader.h"

#include "hdf5/H5Checksum.h"

#include <cstring>
#include <stdexcept>
#include <utility>
#include "util/Errors.h"

namespace {

// A header lists far fewer messages; the bound ends walks through corrupt
// continuation blocks that name each other in a cycle.
constexpr size_t MAX_MESSAGES = 65536;

struct Block {
  uint64_t address;
  uint64_t length;
};

}  // namespace

H5ObjectHeader::H5ObjectHeader(const H5Object& obj) : H5Object(obj) { _init(); }

int H5ObjectHeader::version() const {
  if (u8(0) == 1 && u8(1) == 0) return 1;
  if (std::memcmp(pointer(0, 5), "OHDR\x02", 5) == 0) return 2;
  throw Damaged("could not determine version of H5ObjectHeader");
}

H5HeaderMessage H5ObjectHeader::headerMessage(int i) const {
  if (i < 0) throw NotFound("header message index out of range");
  return messages_.at(static_cast<size_t>(i));
}

void H5ObjectHeader::_init() {
  if (version() == 1) {
    _initV1();
  } else {
    _initV2();
  }
}

void H5ObjectHeader::_initV1() {
  const size_t declared = u16(2);
  std::vector<Block> pending;
  uint64_t blockSize = u32(8);
  H5Object position = relative(16).bounded(blockSize);
  uint64_t used = 0;
  for (;;) {
    const uint16_t type = position.u16(0);
    const uint16_t size = position.u16(2);
    if (used + 8 + size > blockSize) throw Damaged("object header message crosses the end of its block");
    if (type == CONTINUATION && position.u64(8) != UNDEFINED_ADDRESS) {
      pending.push_back({position.u64(8), position.u64(16)});
    }
    messages_.push_back({position.relative(8).bounded(size), type, size});
    if (messages_.size() >= declared) return;
    used += 8 + size;
    if (used == blockSize) {
      // The block is used up. A header that declares more messages than its
      // blocks hold keeps the ones found.
      if (pending.empty()) return;
      blockSize = pending.back().length;
      position = at(pending.back().address).bounded(blockSize);
      used = 0;
      pending.pop_back();
    } else {
      position = position.relative(8 + size);
    }
  }
}

void H5ObjectHeader::_initV2() {
  const uint8_t flags = u8(5);
  const size_t optional = ((flags & 0x10) ? 4 : 0) + ((flags & 0x20) ? 16 : 0);
  const size_t width = size_t{1} << (flags & 0x03);
  const uint64_t firstBlock = readIntegerAt(6 + optional, width);
  const size_t start = 6 + optional + width;
  // The first block's checksum covers the header from its signature on.
  if (firstBlock > length() - start) throw OutsideFile("read outside of file");
  verifyChecksum(*this, start + firstBlock, "object header");
  _addBlockV2(start, firstBlock, (flags & 0x04) ? 2 : 0);
}

// Walks the block that starts `start` bytes after the header and every
// continuation block it names, depth first: a block's continuation blocks are
// visited after it, the one named last first, each with all it names before
// the next.
void H5ObjectHeader::_addBlockV2(size_t start, size_t length, size_t creationOrderSize) {
  std::vector<Block> pending{{offset() + start, length}};
  while (!pending.empty()) {
    const Block block = pending.back();
    pending.pop_back();
    const H5Object blockStart = at(block.address).bounded(block.length);
    const size_t dataStart = 4 + creationOrderSize;
    // A block may end in a gap smaller than a message prefix: it holds no message.
    size_t position = 0;
    while (block.length - position >= dataStart) {
      const H5Object message = blockStart.relative(position);
      const uint8_t type = message.u8(0);
      const uint16_t size = message.u16(1);
      if (size > block.length - position - dataStart) {
        throw Damaged("object header message crosses the end of its block");
      }
      if (messages_.size() >= MAX_MESSAGES) throw Damaged("object header lists too many messages");
      messages_.push_back({message.relative(dataStart).bounded(size), type, size});
      if (type == CONTINUATION && message.u64(dataStart) != UNDEFINED_ADDRESS) {
        const uint64_t address = message.u64(dataStart);
        const uint64_t continuationLength = message.u64(dataStart + 8);
        if (continuationLength < 8) throw Damaged("object header continuation block too short");
        const H5Object continuation = at(address).bounded(continuationLength);
        verifyChecksum(continuation, continuationLength - 4, "object header continuation block");
        // Skip the block's signature and, at its end, its checksum.
        pending.push_back({address + 4, continuationLength - 8});
      }
      position += dataStart + size;
    }
  }
}
