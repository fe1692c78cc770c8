/*
 * Turns offsets within a view into positions in the file and checks them before a byte is read.
 * Reads go through pointer(), which has position() test the range and then takes the bytes from
 * the view's remembered extent or, if that does not hold them, from the reader. New views start as
 * copies: at() resets the bound to the end of the file, relative() keeps it and bounded() narrows
 * it.
 */
#include "hdf5/H5Object.h"

#include "util/Errors.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the views read little-endian fields in place");

H5Object::H5Object(const FileReader& reader, uint64_t base, size_t offset)
    : reader_(&reader), base_(base), size_(reader.size() - base), offset_(offset), end_(size_) {
  if (offset == UNDEFINED_ADDRESS) throw NotFound("object pointing to invalid address");
  if (offset >= size_) throw OutsideFile("object outside of file");
  // extent_ is still null here, so the reader is asked directly; extentOf() would dereference it.
  extent_ = &reader.extent(base_ + offset_, 1);
}

H5Object H5Object::at(uint64_t address) const {
  if (reader_ == nullptr) throw OutsideFile("object outside of file");
  if (address == UNDEFINED_ADDRESS) throw NotFound("object pointing to invalid address");
  if (address >= size_) throw OutsideFile("object outside of file");
  H5Object view = *this;
  view.offset_ = address;
  // An address may lead out of the current structure, so its bound does not carry over.
  view.end_ = size_;
  view.extent_ = &extentOf(base_ + address, 1);
  return view;
}

H5Object H5Object::relative(size_t delta) const {
  // With size_ 100, offset_ 40 and end_ 60, a delta of 20 gives an empty view at the bound, 21
  // throws Damaged and 60 throws OutsideFile. Testing the file's end first reports a truncated
  // file as such.
  if (delta >= size_ - offset_) throw OutsideFile("object outside of file");
  if (delta > end_ - offset_) throw Damaged("object outside of its structure");
  H5Object view = *this;
  view.offset_ += delta;
  view.extent_ = &extentOf(base_ + view.offset_, 1);
  return view;
}

H5Object H5Object::bounded(size_t length) const {
  const uint64_t at = position(0, length);
  H5Object view = *this;
  view.end_ = offset_ + length;
  view.extent_ = &extentOf(at, length);
  return view;
}

uint64_t H5Object::position(size_t offset, size_t length) const {
  // offset_ <= end_ <= size_ holds for every constructed view; compare without overflow.
  const size_t available = size_ - offset_;
  if (reader_ == nullptr || offset > available || length > available - offset) {
    throw OutsideFile("read outside of file");
  }
  // The test above has limited offset + length to the bytes left in the file, so this sum cannot
  // wrap.
  if (offset + length > end_ - offset_) throw Damaged("read past the end of the structure");
  return base_ + offset_ + offset;
}

const char* H5Object::pointer(size_t offset, size_t length) const {
  const uint64_t at = position(offset, length);
  const FileReader::Extent& extent = extentOf(at, length);
  return extent.bytes + (at - extent.start);
}

uint64_t H5Object::dataPosition(uint64_t address, uint64_t length) const {
  if (reader_ == nullptr) throw OutsideFile("object outside of file");
  if (address == UNDEFINED_ADDRESS) throw NotFound("object pointing to invalid address");
  if (address >= size_) throw OutsideFile("object outside of file");
  // The address is below size_ by now, so the subtraction cannot wrap. The view's own offset and
  // bound play no part.
  if (length > size_ - address) throw OutsideFile("read outside of file");
  return base_ + address;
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
