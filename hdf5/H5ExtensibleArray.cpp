/*
 * Finds the element of a chunk by arithmetic on its index, reading only the blocks on the way to
 * it. The header checks the array's parameters, derives the level layout from them and keeps a
 * view of the index block. A lookup then ends in the index block, goes through it to a data block,
 * or goes through a secondary block to a data block. Secondary and data block views are built anew
 * for each lookup, and their checksums are verified each time.
 */
#include "hdf5/H5ExtensibleArray.h"

#include <stdexcept>

#include "hdf5/H5Checksum.h"
#include "util/CheckedMath.h"
#include "util/Errors.h"

// The elements after the index block's I are grouped into levels u = 0, 1, ...:
// level u has 2^floor(u/2) data blocks of m * 2^floor((u+1)/2) elements each,
// and starts at element m * (2^u - 1) (counted after the index block's
// elements). The index block addresses the data blocks of the first K levels
// directly, in level order; every later level has one secondary block.

namespace {

constexpr uint64_t BLOCK_PREFIX = 14;     // signature, version, client id, header address
constexpr size_t HEADER_CHECKSUM = 68;    // the header's checksum follows its fields

// Rejects 0 explicitly, which the bit test alone would accept.
bool isPowerOfTwo(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

// The argument must not be 0, for which __builtin_ctzll is undefined; isPowerOfTwo is tested
// first.
uint64_t log2OfPowerOfTwo(uint64_t x) { return static_cast<uint64_t>(__builtin_ctzll(x)); }

// The index block's data block slot of level u's first data block.
uint64_t firstDataBlockSlot(uint64_t u) {
  // Sums the block counts of the levels before u in closed form. Levels 0 to 4 have 1, 1, 2, 2, 4
  // blocks, so they start at slots 0, 1, 2, 4, 6.
  const uint64_t t = u / 2;
  return u % 2 == 0 ? (uint64_t{2} << t) - 2 : 3 * (uint64_t{1} << t) - 2;
}

}  // namespace

// Every block's checksum follows all its fields and is verified when its view
// is made; a paged data block's prefix has a checksum of its own, and each page
// one over its elements, verified when an element is read from it.
H5ExtensibleArrayIndexBlock::H5ExtensibleArrayIndexBlock(const H5Object& obj, uint64_t elementSize,
                                                         uint64_t numElements, uint64_t dataBlockSlots,
                                                         uint64_t secondaryBlockSlots)
    : H5Object(obj), elementSize_(elementSize), numElements_(numElements), dataBlockSlots_(dataBlockSlots) {
  const uint64_t checksumAt = BLOCK_PREFIX + numElements * elementSize + (dataBlockSlots + secondaryBlockSlots) * 8;
  // Narrows the base view to this block, checksum included, before anything in it is read; the
  // derived fields are untouched.
  static_cast<H5Object&>(*this) = bounded(checksumAt + 4);
  verifyChecksum(*this, checksumAt, "extensible array index block");
}

H5ChunkElement H5ExtensibleArrayIndexBlock::element(uint64_t i) const {
  if (i >= numElements_) throw NotFound("extensible array index out of range");
  return readChunkElement(*this, BLOCK_PREFIX + i * elementSize_, elementSize_);
}

uint64_t H5ExtensibleArrayIndexBlock::dataBlockAddress(uint64_t slot) const {
  return u64(BLOCK_PREFIX + numElements_ * elementSize_ + slot * 8);
}

uint64_t H5ExtensibleArrayIndexBlock::secondaryBlockAddress(uint64_t slot) const {
  return u64(BLOCK_PREFIX + numElements_ * elementSize_ + (dataBlockSlots_ + slot) * 8);
}

H5ExtensibleArraySecondaryBlock::H5ExtensibleArraySecondaryBlock(const H5Object& obj, uint64_t prefixSize,
                                                                 uint64_t bitmapSize, uint64_t dataBlocks)
    : H5Object(obj), prefixSize_(prefixSize), bitmapSize_(bitmapSize) {
  // The number of data blocks grows with the level, so the size is computed with overflow checks.
  const uint64_t checksumAt = checkedAdd(prefixSize + bitmapSize, checkedMul(dataBlocks, 8));
  static_cast<H5Object&>(*this) = bounded(checkedAdd(checksumAt, 4));
  verifyChecksum(*this, checksumAt, "extensible array secondary block");
}

bool H5ExtensibleArraySecondaryBlock::pageWritten(uint64_t bit) const {
  // Bit 10, for example, is mask 0x20 of the bitmap's byte 1.
  return (u8(prefixSize_ + bit / 8) & (0x80 >> (bit % 8))) != 0;
}

uint64_t H5ExtensibleArraySecondaryBlock::dataBlockAddress(uint64_t d) const {
  return u64(prefixSize_ + bitmapSize_ + d * 8);
}

H5ExtensibleArrayDataBlock::H5ExtensibleArrayDataBlock(const H5Object& obj, uint64_t prefixSize, uint64_t elementSize,
                                                       uint64_t elements, uint64_t pageElements)
    : H5Object(obj), prefixSize_(prefixSize), elementSize_(elementSize), pageElements_(pageElements) {
  const uint64_t elementBytes = checkedMul(elements, elementSize);
  if (pageElements == 0) {
    static_cast<H5Object&>(*this) = bounded(checkedAdd(prefixSize + 4, elementBytes));
    verifyChecksum(*this, prefixSize + elementBytes, "extensible array data block");
  } else {
    // Divides evenly: both counts are powers of two, and a block is paged only when it holds more
    // elements than a page.
    const uint64_t pages = elements / pageElements;
    static_cast<H5Object&>(*this) = bounded(checkedAdd(prefixSize + 4, checkedAdd(elementBytes, checkedMul(pages, 4))));
    // Covers the prefix only; element verifies the page it reads, so a damaged page does not block
    // the others.
    verifyChecksum(*this, prefixSize, "extensible array data block");
  }
}

H5ChunkElement H5ExtensibleArrayDataBlock::element(uint64_t e) const {
  if (pageElements_ == 0) return readChunkElement(*this, prefixSize_ + e * elementSize_, elementSize_);
  // Each page takes its elements plus 4 checksum bytes. With an 18-byte prefix, 8-byte elements
  // and 1024 elements a page, element 2500 is number 452 of page 2, which starts at 18 + 4 + 2 *
  // 8196 = 16414.
  const H5Object page = relative(prefixSize_ + 4 + (e / pageElements_) * (pageElements_ * elementSize_ + 4));
  verifyChecksum(page, pageElements_ * elementSize_, "extensible array data block page");
  return readChunkElement(page, (e % pageElements_) * elementSize_, elementSize_);
}

H5ExtensibleArrayHeader::H5ExtensibleArrayHeader(const H5Object& obj) : H5Object(obj) {
  verifyChecksum(*this, HEADER_CHECKSUM, "extensible array header");
  elementSize_ = u8(6);
  checkChunkElementSize(elementSize_);
  const uint64_t maxBits = u8(7);
  indexElements_ = u8(8);
  const uint64_t minElements = u8(9);
  const uint64_t minPointers = u8(10);
  pageBits_ = u8(11);
  // The power-of-two tests guard the logarithms after them. The other limits keep later shifts
  // below 64 bits and ensure that levels_ is at least 1 and directLevels_ does not exceed it, so
  // their difference cannot wrap.
  if (maxBits == 0 || maxBits > 64 || !isPowerOfTwo(minElements) || log2OfPowerOfTwo(minElements) > maxBits ||
      !isPowerOfTwo(minPointers) || minPointers < 2 || pageBits_ >= 64 ||
      2 * log2OfPowerOfTwo(minPointers) > 1 + maxBits - log2OfPowerOfTwo(minElements)) {
    throw Unsupported("extensible array parameters not supported.");
  }
  minElementsBits_ = log2OfPowerOfTwo(minElements);
  // With B = 32, m = 16 and p = 4 there are 29 levels, 4 of them direct, and the prefix is 14 + 4
  // = 18 bytes.
  levels_ = 1 + maxBits - minElementsBits_;
  directLevels_ = 2 * log2OfPowerOfTwo(minPointers);
  prefixSize_ = BLOCK_PREFIX + (maxBits + 7) / 8;
  // Must come last, since it uses the element size and level counts set above.
  initIndexBlock();
}

void H5ExtensibleArrayHeader::initIndexBlock() {
  const uint64_t minPointers = u8(10);
  // The direct levels together have 2 * (p - 1) data blocks: for p = 4, levels 0 to 3 have 1 + 1 +
  // 2 + 2 = 6.
  indexBlock_ = H5ExtensibleArrayIndexBlock(at(u64(60)), elementSize_, indexElements_, 2 * (minPointers - 1),
                                            levels_ - directLevels_);
}

// Turns i into level u, data block d and element e within it. With I = 4, m = 16 and p = 4, i =
// 100 gives j = 96 and u = floor(log2(6 + 1)) = 2. That level starts at 48 and has blocks of 32,
// so inLevel = 48, d = 1 and e = 16, reached through slot 2 + 1 = 3.
H5ChunkElement H5ExtensibleArrayHeader::element(uint64_t i) const {
  if (i < indexElements_) return indexBlock_.element(i);
  const uint64_t j = i - indexElements_;
  // checkedAdd keeps the sum from wrapping to 0, for which __builtin_clzll is undefined.
  const uint64_t u = 63 - static_cast<uint64_t>(__builtin_clzll(checkedAdd(j >> minElementsBits_, 1)));
  if (u >= levels_) throw NotFound("extensible array index out of range");
  const uint64_t inLevel = j - (((uint64_t{1} << u) - 1) << minElementsBits_);
  const uint64_t blockBits = minElementsBits_ + (u + 1) / 2;  // log2 of the elements per data block
  const uint64_t d = inLevel >> blockBits;
  const uint64_t e = inLevel & ((uint64_t{1} << blockBits) - 1);
  if (u < directLevels_) {
    const H5Object dataBlock = at(indexBlock_.dataBlockAddress(firstDataBlockSlot(u) + d));
    // Blocks of direct levels are read as unpaged, whatever their size.
    return H5ExtensibleArrayDataBlock(dataBlock, prefixSize_, elementSize_, uint64_t{1} << blockBits, 0).element(e);
  }
  const bool paged = blockBits > pageBits_;
  const uint64_t pagesPerBlock = paged ? uint64_t{1} << (blockBits - pageBits_) : 0;
  const uint64_t bitmapPerBlock = (pagesPerBlock + 7) / 8;
  const uint64_t dataBlocks = uint64_t{1} << (u / 2);
  const H5ExtensibleArraySecondaryBlock secondary(at(indexBlock_.secondaryBlockAddress(u - directLevels_)), prefixSize_,
                                                  checkedMul(dataBlocks, bitmapPerBlock), dataBlocks);
  const H5Object dataBlock = at(secondary.dataBlockAddress(d));
  // Bits count pages across the whole level: with 2 pages a block, page 1 of block 3 is bit 7.
  // Testing before the read reports an unwritten page as a missing chunk, not as a checksum
  // mismatch.
  if (paged && !secondary.pageWritten(checkedMul(d, pagesPerBlock) + (e >> pageBits_))) {
    throw NotFound("chunk never written");
  }
  return H5ExtensibleArrayDataBlock(dataBlock, prefixSize_, elementSize_, uint64_t{1} << blockBits,
                                    paged ? uint64_t{1} << pageBits_ : 0)
      .element(e);
}
