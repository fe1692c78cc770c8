#include "hdf5/H5FixedArray.h"

#include <algorithm>
#include <stdexcept>

#include "hdf5/H5Checksum.h"
#include "util/CheckedMath.h"
#include "util/Errors.h"

namespace {
constexpr size_t PREFIX_SIZE = 14;      // signature, version, client id, header address
constexpr size_t HEADER_CHECKSUM = 24;  // the header's checksum follows its fields
}

H5FixedArrayDataBlock::H5FixedArrayDataBlock(const H5Object& obj, uint64_t elementSize, uint64_t numElements,
                                             uint64_t pageElements)
    : H5Object(obj), elementSize_(elementSize), numElements_(numElements), pageElements_(pageElements) {
  checkChunkElementSize(elementSize);
  if (numElements > pageElements) {
    numPages_ = numElements / pageElements + (numElements % pageElements != 0 ? 1 : 0);
    bitmapSize_ = numPages_ / 8 + (numPages_ % 8 != 0 ? 1 : 0);
  }
  // The block's extent must fit 64 bits, so that no element position can
  // overflow: its prefix, its elements or its page bitmap, its checksum and,
  // when paged, the pages (the last one holds the elements that remain), each
  // with a checksum.
  const uint64_t elementBytes = checkedMul(numElements, elementSize);
  if (numPages_ != 0) checkedMul(numPages_, checkedAdd(checkedMul(pageElements, elementSize), 4));
  const uint64_t checksummed = PREFIX_SIZE + (numPages_ == 0 ? elementBytes : bitmapSize_);
  const uint64_t pages = numPages_ == 0 ? 0 : checkedAdd(elementBytes, 4 * numPages_);
  static_cast<H5Object&>(*this) = bounded(checkedAdd(checksummed + 4, pages));
  verifyChecksum(*this, checksummed, "fixed array data block");
}

// A page holds `pageElements` elements and its checksum, the last page only
// the elements that remain; only the page read is verified.
H5ChunkElement H5FixedArrayDataBlock::element(uint64_t i) const {
  if (i >= numElements_) throw NotFound("fixed array index out of range");
  if (numPages_ == 0) return readChunkElement(*this, PREFIX_SIZE + i * elementSize_, elementSize_);
  const uint64_t page = i / pageElements_;
  if ((u8(PREFIX_SIZE + page / 8) & (0x80 >> (page % 8))) == 0) throw NotFound("chunk never written");
  const uint64_t pageStart = PREFIX_SIZE + bitmapSize_ + 4 + page * (pageElements_ * elementSize_ + 4);
  const uint64_t pageBytes = std::min(pageElements_, numElements_ - page * pageElements_) * elementSize_;
  const H5Object pageView = relative(pageStart);
  verifyChecksum(pageView, pageBytes, "fixed array data block page");
  return readChunkElement(pageView, (i % pageElements_) * elementSize_, elementSize_);
}

H5FixedArrayHeader::H5FixedArrayHeader(const H5Object& obj) : H5Object(obj) {
  verifyChecksum(*this, HEADER_CHECKSUM, "fixed array header");
  initDataBlock();
}

void H5FixedArrayHeader::initDataBlock() {
  dataBlock_ = H5FixedArrayDataBlock(at(u64(16)), u8(6), numElements(), uint64_t{1} << (u8(7) % 64));
}
