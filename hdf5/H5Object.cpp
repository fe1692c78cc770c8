#include "hdf5/H5Object.h"

#include <stdexcept>
#include "util/Errors.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the views read little-endian fields in place");

H5Object::H5Object(const char* fileAddress, size_t fileSize, size_t offset)
    : base_(fileAddress), size_(fileSize), offset_(offset), end_(fileSize) {
  if (offset == UNDEFINED_ADDRESS) throw NotFound("object pointing to invalid address");
  if (offset >= fileSize) throw OutsideFile("object outside of file");
}

H5Object H5Object::relative(size_t delta) const {
  if (delta >= size_ - offset_) throw OutsideFile("object outside of file");
  if (delta > end_ - offset_) throw Damaged("object outside of its structure");
  H5Object view = *this;
  view.offset_ += delta;
  return view;
}

H5Object H5Object::bounded(size_t length) const {
  pointer(0, length);
  H5Object view = *this;
  view.end_ = offset_ + length;
  return view;
}

const char* H5Object::pointer(size_t offset, size_t length) const {
  // offset_ <= end_ <= size_ holds for every constructed view; compare without overflow.
  const size_t available = size_ - offset_;
  if (base_ == nullptr || offset > available || length > available - offset) {
    throw OutsideFile("read outside of file");
  }
  if (offset + length > end_ - offset_) throw Damaged("read past the end of the structure");
  return base_ + offset_ + offset;
}

uint64_t H5Object::readIntegerAt(size_t offset, size_t size) const {
  if (size > 8) throw Damaged("integer field wider than 8 bytes");
  uint64_t value = 0;
  std::memcpy(&value, pointer(offset, size), size);
  return value;
}

std::string H5Object::readBytes(size_t offset, size_t length) const {
  return std::string(pointer(offset, length), length);
}
