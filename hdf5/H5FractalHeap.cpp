#include "hdf5/H5FractalHeap.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "hdf5/H5BTreeVersion2.h"
#include "hdf5/H5Checksum.h"
#include "util/Errors.h"

namespace {

bool isPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

uint64_t log2Exact(uint64_t powerOfTwo) { return static_cast<uint64_t>(std::log2(static_cast<double>(powerOfTwo))); }

// The header's checksum follows its 142 bytes of fields and, in a heap with
// I/O filters, the filtered root block's size (8), filter mask (4) and the
// encoded filter information.
constexpr size_t HEADER_FIELDS = 142;
// A block starts with its signature (4), version (1) and the heap header's
// address (8), then the block offset.
constexpr size_t BLOCK_PREFIX = 13;

}  // namespace

H5FractalHeap::H5FractalHeap(const H5Object& obj) : H5Object(obj) { _init(); }

// The lookup divides by the table's first row and counts rows with log2, so a
// malformed table is refused here rather than met as a division by zero or a
// descent that never reaches a direct block.
void H5FractalHeap::_init() const {
  verifyChecksum(*this, HEADER_FIELDS + (filtersArePresent() ? 12 + getFiltersEncodedLength() : 0),
                 "fractal heap header");
  const uint64_t width = getTableWidth();
  const uint64_t start = getStartingBlockSize();
  const uint64_t maxDirect = getMaximumDirectBlockSize();
  const uint64_t heapBits = u16(128);
  if (!isPowerOfTwo(width)) throw Damaged("fractal heap table width is not a power of two");
  if (!isPowerOfTwo(start)) throw Damaged("fractal heap starting block size is not a power of two");
  if (!isPowerOfTwo(maxDirect) || maxDirect < start) {
    throw Damaged("fractal heap maximum direct block size is not a power of two at least the starting size");
  }
  // The first row (W x S bytes) must fit the heap's address space and 64 bits.
  const uint64_t firstRowBits = log2Exact(width) + log2Exact(start);
  if (heapBits == 0 || heapBits > 64 || firstRowBits >= 64 || heapBits < firstRowBits) {
    throw Unsupported("fractal heap maximum size is not supported");
  }
}

uint64_t H5FractalHeap::getBlockOffsetSize() const { return (uint64_t{u16(128)} + 7) / 8; }

uint64_t H5FractalHeap::getHeapIdLengthSize() const {
  const uint64_t directBlockOffsetSize = (log2Exact(getMaximumDirectBlockSize()) + 7) / 8;
  const uint64_t managedLengthSize = H5BTreeVersion2::getNumberOfBytesNeededToStoreValue(u32(10));
  return std::min(directBlockOffsetSize, managedLengthSize);
}

uint64_t H5FractalHeap::getMaximumNumberOfDirectBlocks() const {
  const double directRows = (std::log2(static_cast<double>(getMaximumDirectBlockSize())) + 2.0) -
                            std::log2(static_cast<double>(getStartingBlockSize()));
  return getTableWidth() * static_cast<uint64_t>(directRows);
}

uint64_t H5FractalHeap::maximumRows() const {
  return u16(128) - log2Exact(getTableWidth()) - log2Exact(getStartingBlockSize()) + 1;
}

uint64_t H5FractalHeap::getRow(uint64_t offset) const {
  const uint64_t firstRowEnd = getTableWidth() * getStartingBlockSize();
  if (offset < firstRowEnd) return 0;
  return static_cast<uint64_t>(std::log2(static_cast<double>(offset / firstRowEnd))) + 1;
}

uint64_t H5FractalHeap::getRowOffset(uint64_t row) const {
  if (row == 0) return 0;
  const double firstRowEnd = static_cast<double>(getTableWidth() * getStartingBlockSize());
  return static_cast<uint64_t>(firstRowEnd * std::pow(2.0, static_cast<double>(row - 1)));
}

uint64_t H5FractalHeap::getBlockSize(uint64_t row) const {
  if (row == 0) return getStartingBlockSize();
  return static_cast<uint64_t>(static_cast<double>(getStartingBlockSize()) * std::pow(2.0, static_cast<double>(row - 1)));
}

H5Object H5FractalHeap::getHeapObject(uint64_t offset) const {
  if (filtersArePresent()) throw Unsupported("fractal heaps with I/O filters are not supported");
  const H5Object root = at(u64(132));
  const uint64_t rootRows = u16(140);
  if (rootRows == 0) {
    // The root direct block is the heap's first block, of the starting size.
    if (offset >= getStartingBlockSize()) throw NotFound("heap offset outside of heap");
    return getHeapObjectInDirectBlock(root.bounded(getStartingBlockSize()), offset);
  }
  if (rootRows > maximumRows() || getRow(offset) >= rootRows) {
    throw NotFound("heap offset outside of heap");
  }
  return getHeapObjectInIndirectBlock(root, rootRows, offset);
}

// The checksum of a direct block covers the whole block, its own field taken
// as zero.
H5Object H5FractalHeap::getHeapObjectInDirectBlock(const H5Object& block, uint64_t offset) const {
  if (blocksAreChecksummed()) {
    verifyChecksumOverBlock(block, block.length(), BLOCK_PREFIX + getBlockOffsetSize(), "fractal heap direct block");
  }
  return block.relative(offset);
}

// A child indirect block sits in a row that holds no direct blocks, and the
// offset passed down to it is below its block size, which is below the start
// of its row: the row looked up falls at every level, so the descent reaches
// a direct block within maximumRows() levels.
//
// An indirect block of R rows holds R x W entries of 8 bytes (K for direct
// blocks, the rest for indirect ones), then its checksum; a child indirect
// block of size N has log2(N) - log2(W x S) + 1 rows.
H5Object H5FractalHeap::getHeapObjectInIndirectBlock(const H5Object& block, uint64_t rows, uint64_t offset) const {
  const uint64_t width = getTableWidth();
  const uint64_t directEntries = getMaximumNumberOfDirectBlocks();
  const size_t entries = BLOCK_PREFIX + getBlockOffsetSize();
  const uint64_t firstRowBits = log2Exact(width) + log2Exact(getStartingBlockSize());
  H5Object current = block;
  uint64_t currentRows = rows;
  for (;;) {
    if (currentRows > maximumRows()) throw Damaged("fractal heap indirect block has too many rows");
    const size_t checksumAt = entries + 8 * currentRows * width;
    current = current.bounded(checksumAt + 4);
    verifyChecksum(current, checksumAt, "fractal heap indirect block");
    const uint64_t row = getRow(offset);
    if (row >= maximumRows()) throw NotFound("heap offset outside of heap");
    const uint64_t rowStart = getRowOffset(row);
    const uint64_t size = getBlockSize(row);
    const uint64_t column = (offset - rowStart) / size;
    const uint64_t childStart = rowStart + size * column;
    const uint64_t entry = row * width + column;
    if (entry < directEntries) {
      return getHeapObjectInDirectBlock(current.at(current.u64(entries + 8 * entry)).bounded(size),
                                        offset - childStart);
    }
    current = current.at(current.u64(entries + 8 * directEntries + 8 * (entry - directEntries)));
    currentRows = log2Exact(size) - firstRowBits + 1;
    offset -= childStart;
  }
}

H5FractalHeap::ManagedObject H5FractalHeap::getManagedObject(const H5Object& heapId, uint64_t idLength) const {
  const uint64_t offsetSize = getBlockOffsetSize();
  const uint64_t lengthSize = getHeapIdLengthSize();
  if (1 + offsetSize + lengthSize > idLength) throw NotFound("heap object not found");
  const uint8_t versionAndType = heapId.u8(0);
  if ((versionAndType & 0xF0) != 0) throw NotFound("heap object not found");  // tiny, huge, or a later version
  const uint64_t offset = heapId.readIntegerAt(1, offsetSize);
  const uint64_t length = heapId.readIntegerAt(1 + offsetSize, lengthSize);
  return {getHeapObject(offset).bounded(length), length};
}
