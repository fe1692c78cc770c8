#include "hdf5/H5FixedArray.h"

#include <stdexcept>

#include "util/CheckedMath.h"

namespace {
constexpr size_t PREFIX_SIZE = 14;  // signature, version, client id, header address
}

H5FixedArrayDataBlock::H5FixedArrayDataBlock(const H5Object& obj, uint64_t elementSize, uint64_t numElements,
                                             uint64_t pageElements)
    : H5Object(obj), elementSize_(elementSize), numElements_(numElements), pageElements_(pageElements) {
  checkChunkElementSize(elementSize);
  if (numElements > pageElements) {
    numPages_ = numElements / pageElements + (numElements % pageElements != 0 ? 1 : 0);
    bitmapSize_ = numPages_ / 8 + (numPages_ % 8 != 0 ? 1 : 0);
  }
  // The block's extent (prefix, bitmap, checksums, elements) must fit 64 bits,
  // so that no element position can overflow.
  const uint64_t elementBytes = numPages_ == 0
                                    ? checkedMul(numElements, elementSize)
                                    : checkedMul(numPages_, checkedAdd(checkedMul(pageElements, elementSize), 4));
  checkedAdd(PREFIX_SIZE + 8, checkedAdd(bitmapSize_, elementBytes));
}

H5ChunkElement H5FixedArrayDataBlock::element(uint64_t i) const {
  if (i >= numElements_) throw std::out_of_range("fixed array index out of range");
  if (numPages_ == 0) return readChunkElement(*this, PREFIX_SIZE + i * elementSize_, elementSize_);
  const uint64_t page = i / pageElements_;
  if ((u8(PREFIX_SIZE + page / 8) & (0x80 >> (page % 8))) == 0) throw std::out_of_range("chunk never written");
  const uint64_t pageStart = PREFIX_SIZE + bitmapSize_ + 4 + page * (pageElements_ * elementSize_ + 4);
  return readChunkElement(*this, pageStart + (i % pageElements_) * elementSize_, elementSize_);
}

H5FixedArrayHeader::H5FixedArrayHeader(const H5Object& obj) : H5Object(obj) { initDataBlock(); }

void H5FixedArrayHeader::initDataBlock() {
  dataBlock_ = H5FixedArrayDataBlock(at(u64(16)), u8(6), numElements(), uint64_t{1} << (u8(7) % 64));
}
